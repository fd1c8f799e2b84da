/*
 * Maps the shape of a float array to the width and height of a texture with four floats a texel,
 * or throws with the reason. texelGrid tells (H, W, 4) from one dimension, and shapeText spells
 * the shape in its messages.
 */
#include "gpu/grid.h"

#include <climits>

#include "glsl/error.h"

namespace gpgpu {

std::string shapeText(const std::vector<std::size_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); i++) {
    text += std::to_string(shape[i]) + (shape.size() == 1 ? "," : i + 1 < shape.size() ? ", " : "");
  }
  return text + ")";
}

TexelGrid texelGrid(const std::vector<std::size_t>& shape) {
  auto refuse = [](const std::string& why) { throw Error(ErrorKind::MISUSE, why); };
  std::size_t w = 0, h = 0;
  if (shape.size() == 3 && shape[2] == 4) {
    h = shape[0];
    w = shape[1];
    if (!w || !h) refuse("shape " + shapeText(shape) + " is empty");
  } else if (shape.size() == 1) {
    std::size_t n = shape[0];
    if (!n) refuse("shape (0,) is empty");
    if (n % 4) refuse(std::to_string(n) + " floats are not whole RGBA texels (4 floats each)");
    w = n / 4;
    h = 1;
    if (w > GRID_ROW_CAP) {
      const std::size_t row = 4 * std::size_t(GRID_ROW_CAP);
      if (n % row) {
        refuse(std::to_string(n) +
               " floats do not fill whole rows of 1024 texels (4096 floats); "
               "give an (H, W, 4) array");
      }
      // 8192 floats are 2048 texels, over the cap, and become 1024 x 2; 4096 floats fit one row
      // and stay 1024 x 1.
      w = GRID_ROW_CAP;
      h = n / row;
    }
  } else {
    refuse("shape " + shapeText(shape) + " cannot map to texels: give (H, W, 4) or one dimension");
  }
  // Checked before the casts, which would cut a larger size_t down to a wrong int.
  if (w > INT_MAX || h > INT_MAX) refuse("shape " + shapeText(shape) + " is too large");
  return {int(w), int(h)};
}

}  // namespace gpgpu
