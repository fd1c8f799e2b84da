#pragma once

#include <cstddef>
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
// and image viewers show an array (the window's view, which draws texel row
// 0 at the bottom, is GL's way round, not this). float32 and float16 values
// are clamped to 0..1 and stored as round(v * 255), ties to even as NumPy's
// rint and the library's own uint8 conversion (NaN as 0); uint8 values are
// stored as they are, so a uint8 array's picture holds its bytes.
//
// A one-dimensional array is refused: its values have no rows of their
// own, and the rows of its texel grid (four values a texel, 1024 texels a
// row) are an artefact of storage, not a picture; give it a shape (H, W) or
// (H, W, C) first.

// The PNG of `values` (the shape's own values in order, packed as
// gpu/transfer.h has them: float16 as binary16 bits, uint8 as bytes).
// Throws Error (MISUSE) for a shape that has no picture (saying why), and
// Error (RESOURCE) if libpng fails or the picture cannot be held in memory.
std::string pngBytes(const void* values, const std::vector<std::size_t>& shape, Element element);

// The same of an array on the GPU, its values read back first.
std::string pngBytes(Array& array);

// Throws what pngBytes would refuse for `shape` (Error, MISUSE), and does
// nothing else: a front end checks its pictures before any work is done.
void checkPictureShape(const std::vector<std::size_t>& shape);

}  // namespace gpgpu
