/*
 * Turns array values into 8-bit pixels and encodes those as PNG bytes in memory through libpng's
 * simplified API. Both sources of values end in one conversion: an Array is read back into a byte
 * buffer first, then follows the path of caller-held values. There the shape, range and colour map
 * are checked, the two ends of the range are settled, values become bytes, and a map may widen one
 * channel to three. Encoding comes last and relies on the checked shape for its channel count and
 * side lengths. Refusals are thrown as Error, and no state is kept between calls.
 */
#include "lib/picture.h"

#include <png.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "rules/error.h"
#include "rules/grid.h"

namespace gpgpu {
namespace {

// The PNG format's limit on either side of a picture.
constexpr std::size_t PNG_SIDE_MAX = 0x7fffffff;

// The byte a float value becomes: clamped to 0..1 (fmax and fmin give 0
// for NaN) and rounded to nearest even, as packRgbaFloats converts a
// float to uint8, so that a float array's picture equals its uint8 copy's.
png_byte byteOf(float v) {
  // With the default rounding mode, 0.5 gives 127.5 and so 128, the even neighbour. Clamping has
  // to come before the cast, since converting an out-of-range float to an integer type is
  // undefined.
  return png_byte(std::nearbyint(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f));
}

// Room for `bytes` bytes, or an Error (RESOURCE) saying what they were for.
template <typename Container>
void reserve(Container& room, std::size_t bytes, const char* what) {
  // Resizes rather than reserving capacity, because callers write straight through data() and need
  // the elements to exist.
  try {
    room.resize(bytes);
  } catch (const std::exception&) {  // bad_alloc, or length_error past the container's limit
    throw Error(ErrorKind::RESOURCE,
                "cannot hold the " + std::to_string(bytes) + " bytes of " + what + " in memory");
  }
}

}  // namespace

// The one-dimensional case is tested first only to give its own message; a shape of no dimensions
// falls to the planar test. pictureOf divides by the height and encode indexes by channel count,
// so both depend on these refusals.
void checkPictureShape(const std::vector<std::size_t>& shape) {
  const std::string text = shapeText(shape);
  if (shape.size() == 1) {
    throw Error(ErrorKind::MISUSE,
                "a picture needs rows, and the one-dimensional shape " + text +
                    " has none of its own: give the array the shape (H, W) or (H, W, C) "
                    "of its picture");
  }
  bool planar = shape.size() == 2 || (shape.size() == 3 && shape[2] >= 1 && shape[2] <= 4);
  if (!planar) {
    throw Error(ErrorKind::MISUSE,
                "shape " + text +
                    " has no picture: give (H, W) for grey or (H, W, C) with C = 1 (grey), 2 "
                    "(grey and alpha), 3 (RGB) or 4 (RGBA)");
  }
  if (!shape[0] || !shape[1]) {
    throw Error(ErrorKind::MISUSE, "shape " + text + " is empty: a picture needs a pixel");
  }
  // Keeping both sides within 31 bits also makes the narrowing to png_uint_32 in encode lossless.
  if (shape[0] > PNG_SIDE_MAX || shape[1] > PNG_SIDE_MAX) {
    throw Error(ErrorKind::MISUSE, "shape " + text + " is too large for a PNG (at most " +
                                       std::to_string(PNG_SIDE_MAX) + " pixels a side)");
  }
}

namespace {

// The value at `i` of values packed as `element` (not uint8), copied out:
// the caller's buffer need not be aligned.
float floatAt(const unsigned char* from, std::size_t i, Element element) {
  float v;
  if (element == Element::FLOAT32) {
    std::memcpy(&v, from + 4 * i, 4);
  } else {
    std::uint16_t half;
    std::memcpy(&half, from + 2 * i, 2);
    v = floatFromHalf(half);
  }
  return v;
}

// The range's ends: the given ones, and the values' own for the others
// (see PictureRange).
std::pair<double, double> endsOf(const void* values, std::size_t count, Element element,
                                 const PictureRange& range) {
  // These defaults stand for uint8 always, and for floats unless the scan below replaces them.
  double low = 0, high = element == Element::UINT8 ? 255 : 1;
  if ((!range.low || !range.high) && element != Element::UINT8) {
    const unsigned char* from = static_cast<const unsigned char*>(values);
    double least = INFINITY, greatest = -INFINITY;
    for (std::size_t i = 0; i < count; i++) {
      float v = floatAt(from, i, element);
      // A NaN or an infinity is left out, so one stray value cannot stretch the range or make it
      // unusable.
      if (!std::isfinite(v)) continue;
      least = std::fmin(least, v);
      greatest = std::fmax(greatest, v);
    }
    // With no finite value, least stays at +infinity and greatest at -infinity, so the first test
    // fails and 0 to 1 remains. Otherwise both ends move together: values from 0.5 to 3 give 0.5
    // to 3, while values from 0.2 to 0.7 keep 0 to 1.
    if (least <= greatest && (least < 0 || greatest > 1)) low = least, high = greatest;
  }
  low = range.low.value_or(low);
  high = range.high.value_or(high);
  // Two given ends were compared before, so this catches a given end that crosses a derived one: a
  // low of 2 over values within 0 to 1 meets a high of 1. Equal ends pass.
  if (high < low) {
    throw Error(ErrorKind::MISUSE, "a picture's range from " + std::to_string(low) + " to " +
                                       std::to_string(high) +
                                       " is empty: its top is below its bottom" +
                                       (range.low && range.high ? "" : " (the values' own)"));
  }
  return {low, high};
}

}  // namespace

void checkPictureRange(const PictureRange& range) {
  for (const std::optional<double>& end : {range.low, range.high}) {
    // Finiteness is tested before order because a comparison with NaN is false and would let it
    // through below.
    if (end && !std::isfinite(*end)) {
      throw Error(ErrorKind::MISUSE,
                  "a picture's range ends at finite values, not " + std::to_string(*end));
    }
  }
  if (range.low && range.high && *range.high < *range.low) {
    throw Error(ErrorKind::MISUSE, "a picture's range from " + std::to_string(*range.low) + " to " +
                                       std::to_string(*range.high) +
                                       " is empty: its top is below its bottom");
  }
}

std::string pngBytes(const void* values, const std::vector<std::size_t>& shape, Element element) {
  // Giving both ends spares the scan in endsOf and fixes the scale whatever the values are.
  return pngBytes(values, shape, element, PictureRange{0, element == Element::UINT8 ? 255.0 : 1.0});
}

Picture pictureOf(const void* values, const std::vector<std::size_t>& shape, Element element,
                  const PictureRange& given, const std::string& colourMap) {
  checkPictureShape(shape);
  checkPictureRange(given);
  checkColourMap(colourMap, shape);
  Picture picture;
  const std::size_t height = shape[0], width = shape[1];
  const std::size_t channels = shape.size() == 2 ? 1 : shape[2];
  // Dividing by the height, known to be non-zero here, tests the product without letting that
  // multiplication wrap.
  if (width * channels > SIZE_MAX / height) {
    throw Error(ErrorKind::MISUSE, "shape " + shapeText(shape) + " is too large for a PNG");
  }
  const std::size_t count = width * height * channels;
  const auto [low, high] = endsOf(values, count, element, given);

  // Rows are kept in the array's order: row 0 first, the top one.
  std::vector<png_byte>& pixels = picture.pixels;
  reserve(pixels, count, "the picture");
  const unsigned char* from = static_cast<const unsigned char*>(values);
  // On the plain range the bytes need no rescaling: uint8 values are copied and floats go directly
  // to byteOf.
  const bool plain = low == 0 && high == (element == Element::UINT8 ? 255 : 1);
  if (element == Element::UINT8 && plain) {
    std::memcpy(pixels.data(), values, count);
  } else if (plain) {
    for (std::size_t i = 0; i < count; i++) pixels[i] = byteOf(floatAt(from, i, element));
  } else {
    // The scaling is done in double and narrowed just before rounding. Over 0 to 4799, the value
    // 2400 gives about 0.5001, then 127.53, and is stored as 128. A span of 0 stores 0 everywhere
    // and avoids dividing by zero.
    const double span = high - low;
    for (std::size_t i = 0; i < count; i++) {
      double v = element == Element::UINT8 ? from[i] : floatAt(from, i, element);
      pixels[i] = span > 0 ? byteOf(float((v - low) / span)) : 0;
    }
  }
  picture.width = width;
  picture.height = height;
  picture.channels = channels;
  if (colourMap.empty() || colourMap == "gray") return picture;

  // One grey byte a pixel becomes its map's three.
  std::array<std::array<unsigned char, 3>, 256> entries;
  // The 256 colours are looked up once, ahead of the pixel loop, which then only copies three
  // bytes a pixel.
  for (int k = 0; k < 256; k++) entries[k] = colourMapEntry(colourMap, (unsigned char)k);
  std::vector<png_byte> coloured;
  // The buffer needs 3 * count bytes, a larger product than the one tested above, so it has its
  // own guard.
  if (count > SIZE_MAX / 3) {
    throw Error(ErrorKind::MISUSE, "shape " + shapeText(shape) + " is too large for a PNG");
  }
  reserve(coloured, 3 * count, "the picture");
  for (std::size_t i = 0; i < count; i++)
    std::memcpy(&coloured[3 * i], entries[pixels[i]].data(), 3);
  // Pixels and channel count must change together, since encode picks the PNG format and the row
  // length from the count.
  picture.pixels = std::move(coloured);
  picture.channels = 3;
  return picture;
}

namespace {

// Takes pixels packed without row padding; `shape` serves the error texts alone.
std::string encode(const Picture& picture, const std::vector<std::size_t>& shape) {
  static const png_uint_32 FORMATS[] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB,
                                        PNG_FORMAT_RGBA};
  png_image image;
  // libpng requires the control structure to be zeroed, its opaque pointer included, before the
  // first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(picture.width);
  image.height = png_uint_32(picture.height);
  image.format = FORMATS[picture.channels - 1];
  // Once to learn the size, then into a buffer of that size.
  png_alloc_size_t size = 0;
  // A null buffer makes libpng store the needed size in `size`. The row stride of 0 stands for
  // tightly packed rows, top row first.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.pixels.data(), 0, nullptr)) {
    throw Error(ErrorKind::RESOURCE, std::string("libpng cannot encode the picture of shape ") +
                                         shapeText(shape) + ": " + image.message);
  }
  std::string bytes;
  reserve(bytes, size, "the PNG");
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.pixels.data(), 0,
                                 nullptr)) {
    throw Error(ErrorKind::RESOURCE, std::string("libpng cannot encode the picture of shape ") +
                                         shapeText(shape) + ": " + image.message);
  }
  // The second call sets `size` to the bytes it wrote, and the string is cut to that.
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::string pngBytes(const void* values, const std::vector<std::size_t>& shape, Element element,
                     const PictureRange& range, const std::string& colourMap) {
  return encode(pictureOf(values, shape, element, range, colourMap), shape);
}

std::string pngBytes(const void* values, const std::vector<std::size_t>& shape, Element element,
                     const PictureRange& range) {
  return pngBytes(values, shape, element, range, "");
}

std::string pngBytes(Array& array) {
  const Element element = array.format().element;
  return pngBytes(array, PictureRange{0, element == Element::UINT8 ? 255.0 : 1.0});
}

std::string pngBytes(Array& array, const PictureRange& range) { return pngBytes(array, range, ""); }

// The checks are repeated in the overload called at the end; running them here as well spares a
// costly readback for a picture that would be refused.
Picture pictureOf(Array& array, const PictureRange& range, const std::string& colourMap) {
  // Refused before anything is read back.
  checkPictureShape(array.shape());
  checkPictureRange(range);
  checkColourMap(colourMap, array.shape());
  const Element element = array.format().element;
  std::vector<unsigned char> values;
  // Sized in bytes from the element's width, as the values arrive packed in the array's own
  // element type.
  reserve(values, array.grid().values * elementBytes(element), "the array's values");
  array.readValues(values.data());
  return pictureOf(values.data(), array.shape(), element, range, colourMap);
}

std::string pngBytes(Array& array, const PictureRange& range, const std::string& colourMap) {
  return encode(pictureOf(array, range, colourMap), array.shape());
}

}  // namespace gpgpu
