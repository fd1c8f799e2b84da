/*
 * Works out the texel grid for an array's shape and refuses, with a MISUSE error that quotes the
 * sizes, what has no grid or does not match. texelGrid chooses by the number of dimensions and
 * also records the count of real values, from which the grid's padding follows. checkInputGrid
 * stands apart and compares sizes alone.
 */
#include "rules/grid.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "rules/error.h"

namespace gpgpu {

std::string shapeText(const std::vector<std::size_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); i++) {
    text += std::to_string(shape[i]) + (shape.size() == 1 ? "," : i + 1 < shape.size() ? ", " : "");
  }
  return text + ")";
}

void checkInputGrid(const std::string& input, int inWidth, int inHeight, const std::string& output,
                    int outWidth, int outHeight) {
  if (inWidth == outWidth && inHeight == outHeight) return;
  auto size = [](int w, int h) { return std::to_string(w) + "x" + std::to_string(h); };
  throw Error(ErrorKind::MISUSE,
              "the input '" + input + "' is on a " + size(inWidth, inHeight) +
                  " texel grid and the output '" + output + "' on " + size(outWidth, outHeight) +
                  "; a pass reads inputs of its outputs' grid unless it resamples them: name '" +
                  input + "' for resampling to sample it over the output (nearest texel)");
}

TexelGrid texelGrid(const std::vector<std::size_t>& shape) {
  // Throws, so the code after each call relies on the condition it ruled out.
  auto refuse = [](const std::string& why) { throw Error(ErrorKind::MISUSE, why); };
  std::size_t w = 0, h = 0, values = 0, channels = 4;
  bool planar = shape.size() == 2 || (shape.size() == 3 && shape[2] >= 1 && shape[2] <= 4);
  if (planar) {
    h = shape[0];
    w = shape[1];
    channels = shape.size() == 2 ? 1 : shape[2];
    if (!w || !h) refuse("shape " + shapeText(shape) + " is empty");
    // Divides instead of multiplying so that the test cannot overflow; w is not 0 by now. Allowing
    // for four channels keeps the product below within size_t.
    if (w > INT_MAX || h > INT_MAX || h > SIZE_MAX / 4 / w) {
      refuse("shape " + shapeText(shape) + " is too large");
    }
    values = channels * w * h;
  } else if (shape.size() == 1) {
    values = shape[0];
    if (!values) refuse("shape (0,) is empty");
    // Rounds up without adding to `values` first, which could wrap near SIZE_MAX.
    std::size_t texels = values / 4 + (values % 4 != 0);
    w = std::min<std::size_t>(texels, GRID_ROW_CAP);
    // 5000 values take 1250 texels: w = 1024 and h = (1250 + 1023) / 1024 = 2.
    h = (texels + GRID_ROW_CAP - 1) / GRID_ROW_CAP;
    if (h > INT_MAX) refuse("shape " + shapeText(shape) + " is too large");
  } else {
    refuse("shape " + shapeText(shape) +
           " cannot map to texels: give (N,), (H, W) or (H, W, C) with C from 1 to 4");
  }
  return {int(w), int(h), values, int(channels)};
}

}  // namespace gpgpu
