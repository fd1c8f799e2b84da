#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gpgpu {

// The texel grid that holds a float array of a given shape, four floats a
// texel: (H, W, 4) is H rows of W texels. N floats in one dimension take
// ceil(N / 4) texels: one row of them, or rows of 1024 texels when there are
// more, the last row filled as far as needed. The floats past N (at most 3
// in the last texel, then the rest of the last row) are padding: zeros on
// upload, dropped on read-back, and left out of reductions.
struct TexelGrid {
  int width = 0;
  int height = 0;
  std::size_t floats = 0;  // the array's own floats, in texel order from the start

  std::size_t texelFloats() const { return std::size_t(4) * width * height; }
  std::size_t padding() const { return texelFloats() - floats; }
};

constexpr int GRID_ROW_CAP = 1024;

// Throws Error (MISUSE) saying why `shape` has no grid: empty, too large,
// or another number of dimensions.
TexelGrid texelGrid(const std::vector<std::size_t>& shape);

// Throws Error (MISUSE) unless the kernel input `input`, on a grid of
// inWidth x inHeight texels, may be read by a pass into the output `output`
// of outWidth x outHeight: a pass reads inputs of its outputs' grid, so that
// `location` is the same texel in each, unless the call names the input for
// resampling (sampled over the output at the nearest texel).
void checkInputGrid(const std::string& input, int inWidth, int inHeight, const std::string& output,
                    int outWidth, int outHeight);

// A shape as NumPy prints it: (3,) or (2, 4, 4).
std::string shapeText(const std::vector<std::size_t>& shape);

}  // namespace gpgpu
