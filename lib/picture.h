#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "../rules/format.h"
#include "array.h"

namespace gpgpu {

// Pictures of arrays, as 8-bit PNG files held in memory.
//
// An (H, W) array is a grey picture and an (H, W, C) one grey, grey and
// alpha, RGB or RGBA for C = 1, 2, 3, 4: a pixel an element of the first two
// dimensions, row 0 of the array the TOP row of the picture, as NumPy, PIL
// and image viewers show an array, and as the window's view (classic/show.h)
// draws it, whose texture has it the other way round. float32 and float16 values
// are clamped to 0..1 and stored as round(v * 255), ties to even as NumPy's
// rint and the library's own uint8 conversion (NaN as 0); uint8 values are
// stored as they are, so a uint8 array's picture holds its bytes.
//
// A one-dimensional array is refused: its values have no rows of their
// own, and the rows of its texel grid (four values a texel, 1024 texels a
// row) are an artefact of storage, not a picture; give it a shape (H, W) or
// (H, W, C) first.

// The values a picture's bytes span: `low` is stored as 0, `high` as 255,
// the values between them linearly, (v - low) / (high - low) rounded as a
// float in 0..1 is, and those past them clamped (NaN as 0; every value 0
// where low == high). An end not given is the values' own: 0 and 1 for
// float values that all lie in 0..1, else the least and the greatest
// finite value (a field of 0..4799 fills the 256 bytes); 0 and 255 for
// uint8 values, which are then stored as they are. A range of 0 and 1 is
// the clamped picture whatever the values.
struct PictureRange {
  std::optional<double> low, high;
};

// Throws Error (MISUSE) for a range that is no range: an end that is not
// finite, or a `high` below `low`.
void checkPictureRange(const PictureRange& range);

// The PNG of `values` (the shape's own values in order, packed as
// gpu/transfer.h has them: float16 as binary16 bits, uint8 as bytes).
// Throws Error (MISUSE) for a shape that has no picture (saying why), and
// Error (RESOURCE) if libpng fails or the picture cannot be held in memory.
std::string pngBytes(const void* values, const std::vector<std::size_t>& shape, Element element);

// The same of an array on the GPU, its values read back first.
std::string pngBytes(Array& array);

// The picture of `values` or of an array over `range` (see PictureRange),
// where the plain pngBytes clamps float values to 0..1. Throws what
// checkPictureRange and pngBytes refuse, and Error (MISUSE) for a `high`
// below the values' own low end or a `low` above their high end.
std::string pngBytes(const void* values, const std::vector<std::size_t>& shape, Element element,
                     const PictureRange& range);
std::string pngBytes(Array& array, const PictureRange& range);

// Throws what pngBytes would refuse for `shape` (Error, MISUSE), and does
// nothing else: a front end checks its pictures before any work is done.
void checkPictureShape(const std::vector<std::size_t>& shape);

// Colour maps of a one-channel picture, named as matplotlib names them:
// "gray", "viridis", "magma" and "coolwarm". A value becomes its grey byte
// k first (over the picture's range, as the picture without a map stores
// it), then entry k of the map's 256 colours, which is matplotlib's lookup
// of k / 255 in its 256-entry table: "gray" is the grey picture itself, and
// the others give RGB. An empty name is no map.
std::vector<std::string> colourMapNames();

// Throws Error (MISUSE) for a map name not among colourMapNames() (saying
// which are), and for a map on a shape that is not one channel ((H, W) or
// (H, W, 1)), whose colours are its own.
void checkColourMap(const std::string& name, const std::vector<std::size_t>& shape);

// Entry k of the map of that name (not "gray" or empty: their colour is k
// itself), as 8-bit RGB: viridis and magma are matplotlib's published
// 256-entry tables rounded to bytes, coolwarm Kenneth Moreland's 33 control
// points interpolated linearly at k / 255 as matplotlib does.
std::array<unsigned char, 3> colourMapEntry(const std::string& name, unsigned char k);

// The pixels of a picture, before they are encoded: `height` rows of
// `width` pixels of `channels` bytes (1 to 4: grey, grey and alpha, RGB,
// RGBA), row 0 of the array first, as the PNG stores them.
struct Picture {
  std::size_t width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels;
};

// The picture of `values` or of an array over `range` through the colour
// map `colourMap` (empty: none); throws what pngBytes and checkColourMap
// refuse. The PNG of the same is pngBytes with the map.
Picture pictureOf(const void* values, const std::vector<std::size_t>& shape, Element element,
                  const PictureRange& range, const std::string& colourMap);
Picture pictureOf(Array& array, const PictureRange& range, const std::string& colourMap);
std::string pngBytes(const void* values, const std::vector<std::size_t>& shape, Element element,
                     const PictureRange& range, const std::string& colourMap);
std::string pngBytes(Array& array, const PictureRange& range, const std::string& colourMap);

// The picture format a file name's extension names, in any case: "PNG" for
// .png, "JPEG" for .jpg and .jpeg, "GIF", "BMP", "TIFF" (.tif, .tiff) and
// "WebP"; an empty text for any other name (.npy, .npy2, .glsl, none).
std::string pictureFormatOfName(const std::string& path);

// Throws Error (MISUSE) for a path whose extension names a picture format
// other than PNG: a PNG under a .jpg name is not what it says it is. Any
// other name takes a PNG.
void checkPngPath(const std::string& path);

// Throws Error (MISUSE) for a path whose extension names a picture format
// (PNG as well), where `what` (".npy values") is written: a viewer would
// take the file for a picture it is not.
void checkNotPicturePath(const std::string& path, const std::string& what);

}  // namespace gpgpu
