#include "tools/gpgpu-run/npy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "rules/error.h"
#include "rules/text.h"
#include "rules/params.h"

// Neither the memcpy in parseNpy nor the direct reads in readNpyData swap bytes.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the .npy reader copies little-endian data as it is");

namespace {

constexpr char MAGIC[] = "\x93NUMPY";

// Header text comes from outside: quoted short, with control bytes escaped.
constexpr std::size_t HEADER_SHOWN = 40;

// Without the terminating zero that MAGIC, as a string literal, also holds.
constexpr std::size_t MAGIC_SIZE = 6;

struct Header {
  std::string descr;
  bool fortranOrder = false;
  std::vector<std::size_t> shape;
  std::size_t dataOffset = 0;
};

// A strict reader of the header: the Python dict literal numpy writes, with
// the keys 'descr', 'fortran_order' and 'shape' and nothing else.
class DictReader {
 public:
  explicit DictReader(std::string_view text) : text(text) {}

  // Returns an empty text on success. Keys may come in any order, but each must come exactly once.
  std::string read(Header& header) {
    bool seenDescr = false, seenOrder = false, seenShape = false;
    skipBlanks();
    if (!take('{')) return "header is not a dictionary";
    while (true) {
      skipBlanks();
      if (take('}')) break;
      std::string key;
      if (!readString(key)) return "header key is not a quoted string";
      skipBlanks();
      if (!take(':')) return "header has no ':' after " + gpgpu::quoted(key, HEADER_SHOWN);
      skipBlanks();
      if (key == "descr") {
        if (seenDescr) return "header repeats 'descr'";
        seenDescr = true;
        if (!readString(header.descr)) return "header 'descr' is not a quoted string";
      } else if (key == "fortran_order") {
        if (seenOrder) return "header repeats 'fortran_order'";
        seenOrder = true;
        if (takeWord("True")) {
          header.fortranOrder = true;
        } else if (takeWord("False")) {
          header.fortranOrder = false;
        } else {
          return "header 'fortran_order' is not True or False";
        }
      } else if (key == "shape") {
        if (seenShape) return "header repeats 'shape'";
        seenShape = true;
        std::string error = readShape(header.shape);
        if (!error.empty()) return error;
      } else {
        return "header has an unknown key " + gpgpu::quoted(key, HEADER_SHOWN);
      }
      skipBlanks();
      // Going round again lets a comma stand before the closing brace, as in the dictionary
      // npyHeader writes.
      if (take(',')) continue;
      skipBlanks();
      if (take('}')) break;
      return "header dictionary is malformed";
    }
    skipBlanks();
    // Only the blanks and line feeds that pad the header may follow the dictionary.
    if (pos != text.size()) return "header has text after its dictionary";
    if (!seenDescr || !seenOrder || !seenShape) {
      return "header lacks one of 'descr', 'fortran_order' and 'shape'";
    }
    return "";
  }

 private:
  std::string_view text;
  // Never passes text.size(), which the substr in takeWord relies on: it throws for a start beyond
  // the end.
  std::size_t pos = 0;

  void skipBlanks() {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) pos++;
  }
  bool take(char c) {
    if (pos < text.size() && text[pos] == c) {
      pos++;
      return true;
    }
    return false;
  }
  bool takeWord(std::string_view word) {
    if (text.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
  // Takes either kind of quote and ends at the next one of the same kind; a backslash has no
  // special meaning.
  bool readString(std::string& out) {
    if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return false;
    char quote = text[pos++];
    std::size_t end = text.find(quote, pos);
    if (end == std::string_view::npos) return false;
    out = std::string(text.substr(pos, end - pos));
    pos = end + 1;
    return true;
  }
  std::string readShape(std::vector<std::size_t>& shape) {
    if (!take('(')) return "header 'shape' is not a tuple";
    bool comma = false;
    while (true) {
      skipBlanks();
      // Reached at once for (), the shape of a single value, and after a comma for (16,).
      if (take(')')) return "";
      if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') {
        return "header 'shape' holds something other than whole numbers";
      }
      // The limit is tested before each further digit, so value is at most 2^40 when it is
      // multiplied by ten, and the product cannot overflow.
      std::size_t value = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Any dimension this large is absurd: no texture comes near it.
        if (value > (std::size_t(1) << 40)) return "header 'shape' has an absurd dimension";
        value = value * 10 + std::size_t(text[pos++] - '0');
      }
      shape.push_back(value);
      skipBlanks();
      if (take(',')) {
        comma = true;
        continue;
      }
      skipBlanks();
      // (16) is the number 16 in Python, not a tuple: NumPy refuses it.
      if (take(')'))
        return shape.size() == 1 && !comma ? "header 'shape' (N) is not a tuple (N,)" : "";
      return "header 'shape' is malformed";
    }
  }
};

// float64 to float32 by the library's rule: rounded to nearest, a finite
// value that would become an infinity refused in the library's sentence.
std::string narrowed(const double* values, float* out, std::size_t count,
                     const std::vector<std::size_t>& shape, std::size_t offset) {
  try {
    gpgpu::float32Values(values, out, count, shape, offset);
  } catch (const gpgpu::Error& refused) {
    return refused.what();
  }
  return "";
}

// Reads exactly `size` bytes at `offset`, in as many calls as it takes.
bool readFully(int fd, void* dest, std::size_t size, std::size_t offset) {
  char* at = static_cast<char*>(dest);
  while (size) {
    // pread takes its offset as an argument and leaves the descriptor's position alone, so reads
    // do not depend on earlier ones. A return of 0 means the file ended too soon, which is a
    // failure here.
    ssize_t n = pread(fd, at, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    offset += std::size_t(n);
    size -= std::size_t(n);
  }
  return true;
}

std::uint32_t littleEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  // Goes from the last byte to the first: 76 01 in hex gives 0x01, then 0x0176, or 374. The cast
  // to an unsigned byte keeps values from 0x80 up from turning negative. Four bytes at most fit.
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | std::uint8_t(bytes[i]);
  return value;
}

// Reads the header at the start of `file`, which needs to hold the header only.
std::string parseHeader(std::string_view file, Header& header) {
  if (file.size() < MAGIC_SIZE + 2 || file.substr(0, MAGIC_SIZE) != std::string_view(MAGIC)) {
    return "not a .npy file (no \\x93NUMPY magic)";
  }
  int major = std::uint8_t(file[6]), minor = std::uint8_t(file[7]);
  // The width of the length field that follows the version; 0 marks a version that is not read.
  std::size_t lengthSize = major == 1 ? 2 : (major == 2 || major == 3) ? 4 : 0;
  if (!lengthSize || minor != 0) {
    return "unsupported .npy format version " + std::to_string(major) + "." + std::to_string(minor);
  }
  std::size_t start = MAGIC_SIZE + 2 + lengthSize;
  if (file.size() < start) return "truncated in its header";
  std::size_t length = littleEndian(file.substr(MAGIC_SIZE + 2, lengthSize));
  // This must come before the truncation test: openNpyFile passes no more than the largest
  // accepted header, so a longer one would be reported as truncated instead.
  if (length > MAX_NPY_HEADER) {
    return "header length " + std::to_string(length) + " is absurd (more than " +
           std::to_string(MAX_NPY_HEADER) + " bytes)";
  }
  if (file.size() < start + length) return "truncated in its header";
  std::string error = DictReader(file.substr(start, length)).read(header);
  if (!error.empty()) return error;
  header.dataOffset = start + length;
  return "";
}

// NumPy's name of a dtype a header gives as, say, '<i8' ("int64"), or the
// header's text itself when it is none of these.
std::string dtypeName(const std::string& descr) {
  static const struct {
    const char* code;
    const char* name;
  } NAMES[] = {{"f2", "float16"}, {"f4", "float32"},   {"f8", "float64"},    {"f16", "float128"},
               {"i1", "int8"},    {"i2", "int16"},     {"i4", "int32"},      {"i8", "int64"},
               {"u1", "uint8"},   {"u2", "uint16"},    {"u4", "uint32"},     {"u8", "uint64"},
               {"b1", "bool"},    {"c8", "complex64"}, {"c16", "complex128"}};
  if (descr.size() < 3 || std::string("<>|=").find(descr[0]) == std::string::npos) return descr;
  for (const auto& entry : NAMES) {
    if (descr.compare(1, std::string::npos, entry.code) == 0) return entry.name;
  }
  return descr;
}

// The element a dtype is read as, and the bytes a value takes in the file;
// or what is wrong with it. float64 is the one dtype beside the library's
// elements, read as float32, as the first runs did. One-byte values have no
// byte order; the others must be little-endian ('=' is this machine's).
std::string elementOfDtype(const std::string& descr, gpgpu::Element& element,
                           std::size_t& itemSize) {
  std::string name = dtypeName(descr);
  if (name == "float64") {
    element = gpgpu::Element::FLOAT32;
    itemSize = 8;
  } else {
    try {
      element = gpgpu::elementNamed(name);
    } catch (const gpgpu::Error& refused) {
      std::string why = std::string(refused.what()) + " (float64 is read as float32)";
      return name == descr ? why : "dtype " + gpgpu::quoted(descr, HEADER_SHOWN) + ": " + why;
    }
    itemSize = gpgpu::elementBytes(element);
  }
  if (descr[0] == '>' && itemSize > 1) {
    return "big-endian data (" + gpgpu::quoted(descr, HEADER_SHOWN) + ") is not supported";
  }
  return "";
}

// Checks what the header says against the file's size; sets the element,
// the item size and the number of items.
std::string checkHeader(const Header& header, std::size_t fileSize, gpgpu::Element& element,
                        std::size_t& itemSize, std::size_t& count) {
  std::string error = elementOfDtype(header.descr, element, itemSize);
  if (!error.empty()) return error;
  if (header.fortranOrder) return "Fortran order is not supported (save a C-ordered array)";

  count = 1;
  for (std::size_t dimension : header.shape) {
    if (dimension && count > std::numeric_limits<std::size_t>::max() / itemSize / dimension) {
      return "header 'shape' would need absurd memory";
    }
    count *= dimension;
  }
  std::size_t held = fileSize - header.dataOffset;
  if (held != count * itemSize) {
    return (held < count * itemSize ? "truncated: its header gives " : "its header gives ") +
           std::to_string(count * itemSize) + " bytes of data, the file holds " +
           std::to_string(held);
  }
  return "";
}

}  // namespace

std::string parseNpy(std::string_view file, NpyArray& array) {
  Header header;
  std::size_t itemSize = 0, count = 0;
  std::string error = parseHeader(file, header);
  if (error.empty()) error = checkHeader(header, file.size(), array.element, itemSize, count);
  if (!error.empty()) return error;

  array.shape = header.shape;
  array.data.resize(count * gpgpu::elementBytes(array.element));
  const char* data = file.data() + header.dataOffset;
  if (itemSize != 8) {
    if (count) std::memcpy(array.data.data(), data, array.data.size());  // an empty array has none
    return "";
  }
  std::vector<double> values(count);
  if (count) std::memcpy(values.data(), data, 8 * count);
  return narrowed(values.data(), reinterpret_cast<float*>(array.data.data()), count, array.shape, 0);
}

NpyFile::~NpyFile() { close(); }

void NpyFile::close() {
  if (fd >= 0) ::close(fd);
  // Makes a second call harmless, as when the destructor runs after an explicit close.
  fd = -1;
}

std::string openNpyFile(const std::string& path, NpyFile& file) {
  std::size_t size = 0;
  std::string error = gpgpu::openRegularFile(path, file.fd, size);
  if (!error.empty()) return path + ": " + error;
  // The header only: the data is read once its size agrees with the header.
  std::string head(std::min<std::size_t>(size, MAGIC_SIZE + 6 + MAX_NPY_HEADER), '\0');
  Header header;
  if (!readFully(file.fd, head.data(), head.size(), 0)) {
    error = "cannot read it";
  } else {
    error = parseHeader(head, header);
    if (error.empty()) {
      error = checkHeader(header, size, file.element, file.itemSize, file.count);
    }
  }
  if (!error.empty()) return path + ": " + error;
  file.path = path;
  file.shape = header.shape;
  file.dataOffset = header.dataOffset;
  return "";
}

std::string readNpyData(const NpyFile& file, void* dest) {
  bool ok = true;
  std::string refused;
  if (file.itemSize != 8) {
    ok = readFully(file.fd, dest, file.count * file.itemSize, file.dataOffset);
  } else {
    // float64 in slices small enough to stay in cache, each converted as it arrives.
    constexpr std::size_t SLICE = 8192;
    double slice[SLICE];
    float* floats = static_cast<float*>(dest);
    for (std::size_t done = 0; ok && refused.empty() && done < file.count; done += SLICE) {
      std::size_t n = std::min(SLICE, file.count - done);
      ok = readFully(file.fd, slice, n * 8, file.dataOffset + done * 8);
      if (ok) refused = narrowed(slice, floats + done, n, file.shape, done);
    }
  }
  if (!ok) return file.path + ": cannot read its data (was it changed while being read?)";
  return refused;
}

std::string npyHeader(const std::vector<std::size_t>& shape, gpgpu::Element element) {
  const char* descr = element == gpgpu::Element::FLOAT32   ? "<f4"
                      : element == gpgpu::Element::FLOAT16 ? "<f2"
                                                           : "|u1";
  std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (";
  for (std::size_t dimension : shape) {
    dict += std::to_string(dimension) + (shape.size() == 1 ? "," : ", ");
  }
  if (shape.size() > 1) dict.resize(dict.size() - 2);
  dict += "), }";
  // Pads with blanks and a final line feed so the data starts 64-byte aligned.
  std::size_t length = dict.size() + 1;
  length += (64 - (10 + length) % 64) % 64;
  dict.resize(length - 1, ' ');
  dict += '\n';
  std::string bytes(MAGIC, MAGIC_SIZE);
  bytes += '\x01';
  bytes += '\x00';
  bytes += char(length & 0xff);
  bytes += char(length >> 8);
  return bytes + dict;
}

std::string npyBytes(const std::vector<std::size_t>& shape, gpgpu::Element element,
                     const void* data) {
  std::size_t count = 1;
  for (std::size_t dimension : shape) count *= dimension;
  return npyHeader(shape, element)
      .append(static_cast<const char*>(data), count * gpgpu::elementBytes(element));
}
