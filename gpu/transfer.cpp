#include "gpu/transfer.h"

#include <algorithm>
#include <vector>

#include "glsl/error.h"

namespace gpgpu {

void uploadFloats(Texture& texture, const TexelGrid& grid, const float* data) {
  if (grid.padding() == 0) {
    texture.update(data);
    return;
  }
  const std::size_t rowFloats = 4 * std::size_t(grid.width);
  const int fullRows = int(grid.floats / rowFloats);
  texture.bind(0);
  if (fullRows > 0) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, grid.width, fullRows, GL_RGBA, GL_FLOAT, data);
  }
  // Only the last row goes through a buffer of its own; the rest is
  // uploaded from the caller's memory as it is. A padded grid's last row
  // is its only partial one.
  if (fullRows < grid.height) {
    std::vector<float> row(rowFloats, 0.0f);
    std::copy(data + fullRows * rowFloats, data + grid.floats, row.begin());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, fullRows, grid.width, 1, GL_RGBA, GL_FLOAT, row.data());
  }
}

void downloadFloats(Framebuffer& framebuffer, const TexelGrid& grid, float* out, std::size_t first,
                    std::size_t count) {
  if (first % 4 || first > grid.floats) {
    throw Error(ErrorKind::MISUSE, "cannot read from float " + std::to_string(first) +
                                       " of an array of " + std::to_string(grid.floats) +
                                       ": reads start at a texel (a multiple of 4) within it");
  }
  count = std::min(count, grid.floats - first);
  const std::size_t width = std::size_t(grid.width);
  std::size_t texel = first / 4;  // the next texel to read
  std::size_t done = 0;
  // Whole texels row by row: a leading part row, whole rows, a trailing part row.
  while (count - done >= 4) {
    int x = int(texel % width), y = int(texel / width);
    std::size_t texels = (count - done) / 4;
    if (x == 0 && texels >= width) {
      int rows = int(std::min<std::size_t>(texels / width, std::size_t(grid.height - y)));
      framebuffer.read(out + done, grid.width, rows, 0, y);
      texel += std::size_t(rows) * width;
      done += std::size_t(rows) * width * 4;
      continue;
    }
    int span = int(std::min<std::size_t>(texels, width - std::size_t(x)));
    framebuffer.read(out + done, span, 1, x, y);
    texel += std::size_t(span);
    done += std::size_t(span) * 4;
  }
  if (done < count) {
    float last[4];
    framebuffer.read(last, 1, 1, int(texel % width), int(texel / width));
    std::copy(last, last + (count - done), out + done);
  }
}

void clearPadding(Framebuffer& framebuffer, const TexelGrid& grid) {
  if (grid.padding() == 0) return;
  int row = grid.height - 1;
  int used = int((grid.floats + 3) / 4 - std::size_t(row) * grid.width);  // texels of the last row
  int channels = int(grid.floats % 4);  // used in the last texel; 0 for all four
  framebuffer.bind();
  glEnable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  if (used < grid.width) {
    glScissor(used, row, grid.width - used, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  if (channels) {
    glScissor(used - 1, row, 1, 1);
    glColorMask(GL_FALSE, channels < 2, channels < 3, GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  glDisable(GL_SCISSOR_TEST);
}

}  // namespace gpgpu
