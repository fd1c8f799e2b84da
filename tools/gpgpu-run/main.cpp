// gpgpu-run: runs a GLSL kernel body over .npy arrays on the GPU and writes
// the result as .npy, without writing C++.
//
// Everything that can be checked without GL is checked before the GL context
// opens; every bad input gets one line on standard error and status 2. The
// outputs are written beside their final paths and renamed into place only
// once the run has succeeded; temporary files are removed on every exit,
// SIGINT, SIGTERM and SIGHUP included.

#include <GL/glew.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "glsl/program.h"
#include "gpu/kernel.h"
#include "tools/gpgpu-run/display.h"
#include "tools/gpgpu-run/names.h"
#include "tools/gpgpu-run/npy.h"
#include "window/headless.h"
#include "window/view.h"

namespace {

constexpr int BAD_INPUT = 2;

// Temporary files being written, kept where a signal handler can read them
// (fixed arrays, the count raised only once a path is complete).
constexpr int MAX_TEMPORARIES = 4;
char temporaries[MAX_TEMPORARIES][PATH_MAX + 1];
volatile std::sig_atomic_t temporaryCount = 0;

void removeTemporaries() {
  for (int i = 0; i < temporaryCount; i++) {
    if (temporaries[i][0]) unlink(temporaries[i]);
  }
}

// Removes what is half written, then dies of the signal as it would have.
void onSignal(int signal) {
  removeTemporaries();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

[[noreturn]] void fail(const std::string& message) {
  removeTemporaries();
  std::fprintf(stderr, "gpgpu-run: %s\n", message.c_str());
  std::exit(BAD_INPUT);
}

// Records a temporary file's path where the signal handler finds it, in a
// free slot (one whose first byte is zero). The first byte is written last,
// so the handler never sees half a path.
int recordTemporary(const std::string& path) {
  int slot = 0;
  while (slot < temporaryCount && temporaries[slot][0]) slot++;
  if (slot == MAX_TEMPORARIES || path.size() > PATH_MAX) {
    fail("too many files at once");
  }
  std::memcpy(temporaries[slot] + 1, path.c_str() + 1, path.size());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  temporaries[slot][0] = path[0];
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (slot == temporaryCount) temporaryCount = slot + 1;
  return slot;
}

std::string quote(const std::string& text) { return quoteText(text, 200); }

struct Binding {
  std::string name, path;
};

Binding parseBinding(const std::string& text, const char* what) {
  std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals + 1 == text.size()) {
    fail(std::string(what) + " " + quote(text) + " is not NAME=PATH.npy");
  }
  Binding binding{text.substr(0, equals), text.substr(equals + 1)};
  std::string error = nameError(binding.name);
  if (!error.empty()) fail(std::string(what) + " " + quote(text) + ": " + error);
  return binding;
}

std::string shapeText(const std::vector<std::size_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); i++) {
    text += std::to_string(shape[i]) + (shape.size() == 1 ? "," : i + 1 < shape.size() ? ", " : "");
  }
  return text + ")";
}

// How an array's floats lie in texels: (H, W, 4) is H rows of W texels; N
// floats in one dimension follow the toolkit's grid rule (rows of up to 1024
// texels), which must use every float.
std::string texelGrid(const std::vector<std::size_t>& shape, int& width, int& height) {
  std::size_t w, h;
  if (shape.size() == 3 && shape[2] == 4) {
    h = shape[0];
    w = shape[1];
    if (!w || !h) return "shape " + shapeText(shape) + " is empty";
  } else if (shape.size() == 1) {
    std::size_t n = shape[0];
    if (!n) return "shape (0,) is empty";
    if (n % 4) return std::to_string(n) + " floats are not whole RGBA texels (4 floats each)";
    w = n / 4;
    h = 1;
    if (w > 1024) {
      if (n % 4096) {
        return std::to_string(n) +
               " floats do not fill whole rows of 1024 texels (4096 floats); give an (H, W, 4) "
               "array";
      }
      w = 1024;
      h = n / 4096;
    }
  } else {
    return "shape " + shapeText(shape) + " cannot map to texels: give (H, W, 4) or one dimension";
  }
  if (w > INT_MAX || h > INT_MAX) return "shape " + shapeText(shape) + " is too large";
  width = int(w);
  height = int(h);
  return "";
}

// A kernel or prelude file: refused unless it is a regular file, checked on
// the open descriptor (a FIFO is opened without waiting for a writer).
std::string readText(const std::string& path, const char* what) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    fail(std::string(what) + " " + quote(path) + " cannot be read (not a regular file)");
  }
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, std::size_t(n));
  }
  close(fd);
  if (n < 0) fail(std::string(what) + " " + quote(path) + " cannot be read");
  return text;
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// Where an output will really be written: a link to a regular file is
// followed, so the file it names is replaced and the link stays a link.
struct OutputPath {
  std::string path;   // the file to replace (links resolved)
  std::string shown;  // as the user gave it
  bool exists = false;
  struct stat info {};
};

OutputPath checkOutput(const std::string& given, const char* what) {
  OutputPath out;
  out.shown = given;
  out.path = given;
  if (given.empty() || given.back() == '/')
    fail(std::string(what) + " " + quote(given) + " names no file");
  struct stat info;
  if (stat(given.c_str(), &info) == 0) {
    // Never replace a device, a FIFO or a folder with a regular file.
    if (!S_ISREG(info.st_mode)) {
      fail(std::string(what) + " " + quote(given) + " exists and is not a regular file");
    }
    char resolved[PATH_MAX];
    if (!realpath(given.c_str(), resolved))
      fail(std::string(what) + " " + quote(given) + " cannot be resolved");
    out.path = resolved;
    out.exists = true;
    out.info = info;
  } else if (errno != ENOENT) {
    fail(std::string(what) + " " + quote(given) + " cannot be examined");
  }
  std::string folder = directoryOf(out.path);
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      access(folder.c_str(), W_OK | X_OK) != 0) {
    fail(std::string(what) + " " + quote(given) + ": its folder " + quote(folder) +
         " does not exist or cannot be written");
  }
  if (baseName(out.path).size() > NAME_MAX)
    fail(std::string(what) + " " + quote(given) + ": its name is too long");
  // A canonical path, so that two outputs naming one file are found out.
  char resolved[PATH_MAX];
  if (!out.exists && realpath(folder.c_str(), resolved)) {
    out.path =
        std::string(resolved) + (std::string(resolved) == "/" ? "" : "/") + baseName(out.path);
  }
  return out;
}

bool sameFile(const OutputPath& a, const OutputPath& b) {
  if (a.path == b.path) return true;
  return a.exists && b.exists && a.info.st_dev == b.info.st_dev && a.info.st_ino == b.info.st_ino;
}

// Files written beside their final paths and renamed into place once every
// one of them has been written and synced. Each rename is atomic; if a later
// rename fails, the outputs renamed before it stay replaced.
class OutputFiles {
 public:
  // Whatever was not renamed into place is removed, and its slot freed.
  ~OutputFiles() {
    for (const File& file : files) {
      if (temporaries[file.slot][0]) unlink(temporaries[file.slot]);
      temporaries[file.slot][0] = '\0';
    }
  }

  // `write` gets the new file's descriptor and returns false if a write failed.
  void add(const OutputPath& output, const std::function<bool(int)>& write) {
    // A short name of our own keeps within NAME_MAX whatever the output's
    // name; O_EXCL with mode 0666 lets the kernel apply the umask.
    std::string folder = directoryOf(output.path);
    std::random_device random;
    int fd = -1;
    std::string temporary;
    for (int attempt = 0; fd < 0 && attempt < 100; attempt++) {
      temporary = folder + "/.gpgpu-run-" + std::to_string(getpid()) + "-" +
                  std::to_string(random() % 1000000);
      if (temporary.size() > PATH_MAX) break;
      fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) fail("cannot create a file beside " + quote(output.shown));
    int slot = recordTemporary(temporary);
    files.push_back({output, slot});

    bool ok = true;
    if (output.exists) {
      // The replaced file's permission bits, and its owner where we may set it.
      ok = fchmod(fd, output.info.st_mode & 07777) == 0;
      if (geteuid() == 0 && fchown(fd, output.info.st_uid, output.info.st_gid) != 0) ok = false;
    }
    ok = ok && write(fd);
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) fail("cannot write " + quote(output.shown) + " (" + std::strerror(errno) + ")");
  }

  void commit() {
    for (const File& file : files) {
      if (rename(temporaries[file.slot], file.output.path.c_str()) != 0) {
        fail("cannot replace " + quote(file.output.shown) + " (" + std::strerror(errno) + ")");
      }
      temporaries[file.slot][0] = '\0';
    }
  }

 private:
  struct File {
    OutputPath output;
    int slot;
  };
  std::vector<File> files;
};

// One file written beside its path and renamed into place at once.
void writeNow(const OutputPath& output, const std::function<bool(int)>& write) {
  OutputFiles files;
  files.add(output, write);
  files.commit();
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size) {
    ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= std::size_t(n);
  }
  return true;
}

// Each texel one pixel, RGBA clamped to [0, 1] as the view shows it, top row
// first as the view shows it (texel row 0 is the bottom one).
std::string pngBytes(const float* rgba, int width, int height) {
  std::vector<png_byte> pixels(std::size_t(4) * width * height);
  for (int y = 0; y < height; y++) {
    for (std::size_t i = 0; i < std::size_t(width) * 4; i++) {
      float v = rgba[std::size_t(height - 1 - y) * width * 4 + i];
      v = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 1.0f);
      pixels[std::size_t(y) * width * 4 + i] = png_byte(std::floor(v * 255.0f + 0.5f));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    fail(std::string("cannot encode the PNG: ") + image.message);
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr)) {
    fail(std::string("cannot encode the PNG: ") + image.message);
  }
  bytes.resize(size);
  return bytes;
}

struct Input {
  Binding binding;
  NpyFile file;
  int width = 0, height = 0;
};

// "WxH": two whole numbers in digits only, each from 1 to INT_MAX.
bool parseSize(const std::string& text, int& width, int& height) {
  std::size_t x = text.find('x');
  if (x == std::string::npos) return false;
  auto number = [](const std::string& digits, int& value) {
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    long long parsed = std::stoll(digits);
    if (parsed < 1 || parsed > INT_MAX) return false;
    value = int(parsed);
    return true;
  };
  return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

// Room for `count` floats, not zero-filled (it is overwritten at once), or a
// clean refusal: nothing larger than the machine's memory is even tried.
std::unique_ptr<float[]> hostFloats(std::size_t count, const std::string& what) {
  double bytes = double(count) * sizeof(float);
  double memory = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
  float* room = bytes < memory ? new (std::nothrow) float[count] : nullptr;
  if (!room) {
    fail("cannot allocate " + std::to_string(std::llround(bytes / (1 << 20))) + " MiB for " + what +
         " (this machine has " + std::to_string(std::llround(memory / (1 << 20))) + " MiB)");
  }
  return std::unique_ptr<float[]>(room);
}

// llvmpipe fills every new texture's storage when it is made, so each 4 KiB
// page of it is faulted in one at a time: for a 64 MiB array that is about
// 45 ms of the 52 ms its first upload takes, against 7 ms to upload into
// storage already touched. glibc's malloc asks the kernel for transparent
// huge pages when the tunable below is set at start-up, which takes most of
// that cost away; the tool sets it and starts itself again, once.
void preferHugePages(char** argv) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.hugetlb")) return;
  std::string value = "glibc.malloc.hugetlb=1";
  if (tunables && *tunables) value = std::string(tunables) + ":" + value;
  if (setenv("GLIBC_TUNABLES", value.c_str(), 1) == 0) execv("/proc/self/exe", argv);
  // Where that fails the run simply goes on without huge pages.
}

}  // namespace

int main(int argc, char** argv) {
  preferHugePages(argv);
  gpgpu::fatalToolName = "gpgpu-run";
  std::atexit(removeTemporaries);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, onSignal);
  // A failed write to standard output is seen as a failed call, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{
      "Runs a GLSL kernel body over .npy arrays on the GPU and writes the result as .npy.\n"
      "Each input is bound as `uniform sampler2D NAME` (with `uniform vec2 NAMEScale`, one over\n"
      "its width and height); the body reads them at `location` and writes gl_FragColor."};
  app.get_formatter()->column_width(30);
  std::vector<std::string> inputTexts;
  std::string outputText, body, bodyFile, prelude, preludeFile, size, png;
  std::string feedbackName, framesDir;
  int iterations = 1, every = 0;
  bool timed = false, show = false;
  app.add_option("inputs", inputTexts, "NAME=PATH.npy, one or more: the input arrays")->required();
  app.add_option("-o,--output", outputText, "NAME=PATH.npy: the result array")->required();
  auto* kernelOption = app.add_option("-k,--kernel", body, "the kernel body, as text");
  auto* kernelFileOption =
      app.add_option("-f,--kernel-file", bodyFile, "the kernel body, from a file");
  kernelOption->excludes(kernelFileOption);
  auto* preludeOption =
      app.add_option("-p,--prelude", prelude, "GLSL placed after the uniform declarations");
  app.add_option("--prelude-file", preludeFile, "the prelude, from a file")
      ->excludes(preludeOption);
  app.add_option("--size", size, "WxH: the result's size in texels (default: the first input's)");
  app.add_flag("--timed", timed, "run a timed series of passes and print the timing line");
  app.add_flag("--show", show, "show the result in a window until a key is pressed");
  app.add_option("--png", png, "PATH.png: also write the result as an image, a pixel a texel");
  app.add_option("--iterations", iterations,
                 "N: run the kernel N times (default 1); needs --feedback above 1");
  app.add_option("--feedback", feedbackName,
                 "NAME: the input each pass's output goes to before the next pass");
  auto* framesOption = app.add_option("--frames", framesDir,
                                      "DIR: PNGs of the output after passes, as OUTPUT-PASS.png");
  auto* everyOption =
      app.add_option("--every", every, "K: with --frames, after every K-th pass (default 1)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    fail(quote(error.what()) + " (see --help)");
  }
  if (kernelOption->count() + kernelFileOption->count() != 1) {
    fail("give the kernel body with --kernel or --kernel-file (see --help)");
  }
  if (iterations < 1) fail("--iterations " + std::to_string(iterations) + " is not 1 or more");
  if (iterations > 1 && feedbackName.empty()) {
    fail("--iterations " + std::to_string(iterations) +
         " needs --feedback NAME: the input each pass's output goes to before the next pass");
  }
  if (everyOption->count() && !framesOption->count()) fail("--every is given without --frames");
  if (framesOption->count()) {
    if (!everyOption->count()) every = 1;
    if (every < 1) fail("--every " + std::to_string(every) + " is not 1 or more");
    if (every > iterations) {
      fail("--every " + std::to_string(every) + " is more than --iterations " +
           std::to_string(iterations) + ": no frame would be written");
    }
  }
  // Only --show needs a window; everything else runs headless.
  if (show) {
    std::string displayProblem = displayError();
    if (!displayProblem.empty()) fail("--show: " + displayProblem);
  }

  // Names: GLSL identifiers, each used once, no sampler clashing with another's scale uniform.
  std::vector<std::unique_ptr<Input>> inputs;
  for (const std::string& text : inputTexts) {
    inputs.push_back(std::make_unique<Input>());
    inputs.back()->binding = parseBinding(text, "input");
  }
  Binding output = parseBinding(outputText, "output");
  std::set<std::string> names;
  auto addName = [&](const std::string& name) {
    if (!names.insert(name).second) fail("the name '" + name + "' is given twice");
  };
  for (const auto& input : inputs) addName(input->binding.name);
  addName(output.name);
  for (const std::string& name : names) {
    if (names.count(name + "Scale")) {
      fail("the name '" + name + "Scale' clashes with the scale uniform of '" + name + "'");
    }
  }

  if (!bodyFile.empty()) body = readText(bodyFile, "kernel file");
  if (!preludeFile.empty()) prelude = readText(preludeFile, "prelude file");
  std::string problem = bodyError(body);
  if (!problem.empty()) fail(problem);

  // Every input's header, checked against its file, before any data is read.
  for (auto& input : inputs) {
    std::string error = openNpyFile(input->binding.path, input->file);
    if (error.empty()) error = texelGrid(input->file.shape, input->width, input->height);
    if (!error.empty()) {
      const std::string& path = input->binding.path;
      fail("input '" + input->binding.name + "': " +
           (error.rfind(path, 0) == 0 ? quote(path) + error.substr(path.size())
                                      : quote(path) + ": " + error));
    }
  }

  int width = inputs[0]->width, height = inputs[0]->height;
  std::vector<std::size_t> outputShape = inputs[0]->file.shape;
  if (!size.empty()) {
    if (!parseSize(size, width, height)) {
      fail("--size " + quote(size) + " is not WxH with two positive whole numbers");
    }
    outputShape = {std::size_t(height), std::size_t(width), 4};
  }
  std::size_t feedbackIndex = inputs.size();
  if (!feedbackName.empty()) {
    for (std::size_t i = 0; i < inputs.size(); i++) {
      if (inputs[i]->binding.name == feedbackName) feedbackIndex = i;
    }
    if (feedbackIndex == inputs.size()) {
      fail("--feedback " + quote(feedbackName) + " is not the name of an input");
    }
    const std::vector<std::size_t>& shape = inputs[feedbackIndex]->file.shape;
    if (shape != outputShape) {
      fail("--feedback '" + feedbackName + "' has the shape " + shapeText(shape) +
           " and the output '" + output.name + "' " + shapeText(outputShape) +
           "; a pass's output can only feed an input of its own shape");
    }
  }
  OutputPath outputPath = checkOutput(output.path, "output");
  OutputPath pngPath;
  if (!png.empty()) {
    pngPath = checkOutput(png, "--png");
    if (sameFile(outputPath, pngPath)) fail("--png " + quote(png) + " is the output file itself");
  }
  // Frame names carry the pass number padded to one width, so they sort in
  // pass order; each is checked here like any other output.
  std::vector<std::pair<int, OutputPath>> frames;
  if (!framesDir.empty()) {
    struct stat info;
    if (stat(framesDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      fail("--frames " + quote(framesDir) + " is not a folder");
    }
    int digits = int(std::to_string(iterations).size());
    for (int pass = every; pass <= iterations; pass += every) {
      char number[16];
      std::snprintf(number, sizeof number, "%0*d", digits, pass);
      std::string path = framesDir + "/" + output.name + "-" + number + ".png";
      OutputPath frame = checkOutput(path, "frame");
      if (sameFile(frame, outputPath) || (!png.empty() && sameFile(frame, pngPath))) {
        fail("frame " + quote(path) + " is also the output or the --png file");
      }
      frames.emplace_back(pass, frame);
      if (pass > INT_MAX - every) break;
    }
  }

  if (!show) {
    std::string failure = initHeadless();
    if (!failure.empty()) fail(failure);
  }
  GpuContext context(show ? WINDOW : HEADLESS);
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  auto checkSize = [&](const std::string& what, int w, int h) {
    if (w > maxSize || h > maxSize) {
      fail(what + " is " + std::to_string(w) + "x" + std::to_string(h) +
           " texels; this OpenGL's GL_MAX_TEXTURE_SIZE is " + std::to_string(maxSize));
    }
  };
  for (const auto& input : inputs) {
    checkSize("input '" + input->binding.name + "'", input->width, input->height);
  }
  checkSize("output '" + output.name + "'", width, height);
  GLint units = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  if (inputs.size() > std::size_t(units)) {
    fail(std::to_string(inputs.size()) + " inputs are more than this OpenGL's " +
         std::to_string(units) + " texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)");
  }

  context.timed = timed;
  context.prelude = prelude;
  // One input at a time: its texture is made (GL refuses what it cannot hold
  // before any data is read), its data read straight into one host buffer,
  // uploaded, and the buffer freed. Nearest sampling never reads mip levels.
  std::vector<std::unique_ptr<GpuArray>> arrays;
  for (auto& input : inputs) {
    arrays.push_back(std::make_unique<GpuArray>(&context, input->binding.name, input->width,
                                                input->height, nullptr, GL_RGBA32F_ARB,
                                                NO_MIPMAPS));
    std::unique_ptr<float[]> data =
        hostFloats(input->file.count, "input '" + input->binding.name + "'");
    std::string error = readNpyData(input->file, data.get());
    if (!error.empty()) fail("input '" + input->binding.name + "': " + quote(error));
    arrays.back()->update(data.get());
  }
  inputs.clear();  // closes the files
  GpuArray result(&context, output.name, width, height, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  static KernelSite site;
  try {
  if (feedbackName.empty() && frames.empty()) {
    runKernel(site, result, body.c_str());
  } else {
    // Without --feedback there is one pass (checked above), which exchanges
    // nothing: the first input stands in as the feedback array.
    GpuArray& feedback = *arrays[feedbackIndex < arrays.size() ? feedbackIndex : 0];
    std::unique_ptr<float[]> frameData;
    std::size_t next = 0;
    auto writeFrame = [&](int pass) {
      if (next == frames.size() || frames[next].first != pass) return;
      if (!frameData) frameData = hostFloats(std::size_t(4) * width * height, "a frame");
      result.read(frameData.get(), width, height, 0, 0);
      std::string image = pngBytes(frameData.get(), width, height);
      writeNow(frames[next++].second,
               [&](int fd) { return writeAll(fd, image.data(), image.size()); });
    };
    // Without frames no callback: a timed series is then timed whole.
    iterateKernel(site, result, body.c_str(), feedback, iterations,
                  frames.empty() ? std::function<void(int)>() : writeFrame);
  }
  } catch (const gpgpu::Error& error) {
    // Misuse is the user's to fix, like any other bad argument; what GL
    // cannot do ends the run as the toolkit's report does.
    if (error.kind() != gpgpu::ErrorKind::MISUSE) throw;
    fail(error.what());
  }
  arrays.clear();

  // What was printed must have reached standard output before the outputs change.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    fail(std::string("cannot write standard output (") + std::strerror(errno) + ")");
  }
  {
    OutputFiles files;
    std::string header = npyHeader(outputShape);
    std::size_t rowFloats = std::size_t(4) * width;
    if (png.empty()) {
      // Read back and written a band of rows at a time: the only host buffer
      // is one band, a few MiB, whatever the result's size.
      int band = int(std::max<std::size_t>(1, (std::size_t(4) << 20) / (rowFloats * 4)));
      std::unique_ptr<float[]> rows = hostFloats(rowFloats * std::min(band, height), "the result");
      files.add(outputPath, [&](int fd) {
        bool ok = writeAll(fd, header.data(), header.size());
        for (int y = 0; ok && y < height; y += band) {
          int n = std::min(band, height - y);
          result.read(rows.get(), width, n, 0, y);
          ok = writeAll(fd, rows.get(), rowFloats * n * sizeof(float));
        }
        return ok;
      });
    } else {
      std::size_t floats = rowFloats * height;
      std::unique_ptr<float[]> data = hostFloats(floats, "the result");
      result.read(data.get(), width, height, 0, 0);
      std::string image = pngBytes(data.get(), width, height);
      files.add(outputPath, [&](int fd) {
        return writeAll(fd, header.data(), header.size()) &&
               writeAll(fd, data.get(), floats * sizeof(float));
      });
      files.add(pngPath, [&](int fd) { return writeAll(fd, image.data(), image.size()); });
    }
    files.commit();
  }
  if (show) showArray(&result, output.name.c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    fail(std::string("cannot write standard output (") + std::strerror(errno) + ")");
  }
  return 0;
}
