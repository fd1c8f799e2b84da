#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gpgpu {

// The texel grid that holds an array of a given shape. (H, W, C) is H rows
// of W texels of C channels (1 to 4), and (H, W) is one channel a texel.
// N values in one dimension take four a texel, as the first arrays did, so
// a kernel of a one-dimensional array handles four neighbours at once:
// ceil(N / 4) texels in one row, or rows of 1024 texels when there are
// more, the last row filled as far as needed. The values past N (at most 3
// in the last texel, then the rest of the last row) are padding: zeros on
// upload, dropped on read-back, and left out of reductions.
struct TexelGrid {
  int width = 0;
  int height = 0;
  std::size_t values = 0;  // the array's own values, in texel order from the start
  int channels = 4;        // values a texel

  std::size_t texelValues() const { return std::size_t(channels) * width * height; }
  std::size_t padding() const { return texelValues() - values; }
};

constexpr int GRID_ROW_CAP = 1024;

// Throws Error (MISUSE) saying why `shape` has no grid: empty, too large,
// five channels or more, or another number of dimensions.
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
