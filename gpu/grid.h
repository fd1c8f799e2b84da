#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gpgpu {

// The texel grid that holds a float array of a given shape, four floats a
// texel: (H, W, 4) is H rows of W texels; N floats in one dimension fill one
// row of N / 4 texels, or rows of 1024 texels when there are more (they must
// then fill whole rows).
struct TexelGrid {
  int width = 0;
  int height = 0;
};

constexpr int GRID_ROW_CAP = 1024;

// Throws Error (MISUSE) saying why `shape` has no grid: empty, not whole
// texels, rows not filled, too large, or another number of dimensions.
TexelGrid texelGrid(const std::vector<std::size_t>& shape);

// A shape as NumPy prints it: (3,) or (2, 4, 4).
std::string shapeText(const std::vector<std::size_t>& shape);

}  // namespace gpgpu
