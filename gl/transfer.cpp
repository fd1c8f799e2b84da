#include "gl/transfer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rules/dialect.h"
#include "rules/error.h"
#include "gl/bands.h"
#include "gl/context.h"

namespace gpgpu {
namespace {

// Rows of one-channel bytes or RGB texels are not 4-byte aligned: the
// toolkit's host data is always packed.
void packedRows() {
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
}

void subImage(Texture& texture, int y, int rows, GLenum format, GLenum type, const void* data) {
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, texture.width, rows, format, type, data);
}

// OpenGL ES reads back only RGBA, as bytes from 8-bit targets and as floats
// from float targets: the block is read so and packed into the grid's
// channels and element here.
void readPackedEs(int x, int y, int width, int height, int channels, Element element, void* out) {
  std::size_t texels = std::size_t(width) * height;
  if (element == Element::UINT8) {
    std::vector<std::uint8_t> rgba(4 * texels);
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    auto* dest = static_cast<std::uint8_t*>(out);
    for (std::size_t t = 0; t < texels; t++)
      std::copy_n(&rgba[4 * t], channels, dest + t * channels);
    return;
  }
  std::vector<float> rgba(4 * texels);
  glReadPixels(x, y, width, height, GL_RGBA, GL_FLOAT, rgba.data());
  for (std::size_t t = 0; t < texels; t++) {
    for (int c = 0; c < channels; c++) {
      float v = rgba[4 * t + c];
      std::size_t i = t * channels + c;
      if (element == Element::FLOAT32) {
        static_cast<float*>(out)[i] = v;
      } else {
        static_cast<std::uint16_t*>(out)[i] = halfFromFloat(v);  // exact: it came from binary16
      }
    }
  }
}

// A block of texels, as Framebuffer::read checks blocks, in the grid's form.
void readBlock(Framebuffer& framebuffer, int x, int y, int width, int height, int channels,
               Element element, void* out) {
  if (channels == 4 && element == Element::FLOAT32) {
    framebuffer.read(static_cast<float*>(out), width, height, x, y);
    return;
  }
  framebuffer.bind();
  readBoundTexels(framebuffer.gl().api, x, y, width, height, channels, element, out);
}

}  // namespace

void readBoundTexels(GlApi api, int x, int y, int width, int height, int channels, Element element,
                     void* out) {
  packedRows();
  if (channels == 4 && element == Element::FLOAT32) {
    glReadPixels(x, y, width, height, GL_RGBA, GL_FLOAT, out);
  } else if (api == GlApi::GLES) {
#ifdef __EMSCRIPTEN__
    if (readWebTexels(x, y, width, height, channels, element, out)) return;
#endif
    readPackedEs(x, y, width, height, channels, element, out);
  } else {
    glReadPixels(x, y, width, height, pixelFormatOf(channels), pixelTypeOf(element), out);
  }
}

void uploadValues(Texture& texture, const TexelGrid& grid, Element element, const void* data) {
  const GLenum format = pixelFormatOf(grid.channels), type = pixelTypeOf(element);
  const std::size_t bytes = elementBytes(element);
  texture.bind(0);
  packedRows();
  if (grid.padding() == 0) {
    subImage(texture, 0, grid.height, format, type, data);
    return;
  }
  const std::size_t rowValues = std::size_t(grid.channels) * grid.width;
  const int fullRows = int(grid.values / rowValues);
  if (fullRows > 0) subImage(texture, 0, fullRows, format, type, data);
  // Only the last row goes through a buffer of its own; the rest is
  // uploaded from the caller's memory as it is. A padded grid's last row
  // is its only partial one.
  if (fullRows < grid.height) {
    std::vector<unsigned char> row(rowValues * bytes, 0);
    const auto* from = static_cast<const unsigned char*>(data) + fullRows * rowValues * bytes;
    std::memcpy(row.data(), from, (grid.values - fullRows * rowValues) * bytes);
    subImage(texture, fullRows, 1, format, type, row.data());
  }
}

std::size_t valuesToRead(const TexelGrid& grid, std::size_t first, std::size_t count) {
  const std::size_t channels = std::size_t(grid.channels);
  if (first % channels || first > grid.values) {
    throw Error(ErrorKind::MISUSE, "cannot read from value " + std::to_string(first) +
                                       " of an array of " + std::to_string(grid.values) +
                                       ": reads start at a texel (a multiple of " +
                                       std::to_string(channels) + ") within it");
  }
  return std::min(count, grid.values - first);
}

void readTexels(Framebuffer& framebuffer, int x, int y, int width, int height, int channels,
                Element element, void* out) {
  framebuffer.checkBlock(out, width, height, x, y);
  if (width == 0 || height == 0) return;
  readBlock(framebuffer, x, y, width, height, channels, element, out);
}

void downloadValues(Framebuffer& framebuffer, const TexelGrid& grid, Element element, void* out,
                    std::size_t first, std::size_t count, ReadBands* bands) {
  const std::size_t channels = std::size_t(grid.channels);
  count = valuesToRead(grid, first, count);
  const std::size_t bytes = elementBytes(element), width = std::size_t(grid.width);
  auto* dest = static_cast<unsigned char*>(out);
  std::size_t texel = first / channels;  // the next texel to read
  std::size_t done = 0;                  // values read
  auto read = [&](int x, int y, int w, int h, void* to) {
    readBlock(framebuffer, x, y, w, h, int(channels), element, to);
  };
  // Whole texels row by row: a leading part row, whole rows, a trailing part row.
  while (count - done >= channels) {
    int x = int(texel % width), y = int(texel / width);
    std::size_t texels = (count - done) / channels;
    if (x == 0 && texels >= width) {
      int rows = int(std::min<std::size_t>(texels / width, std::size_t(grid.height - y)));
      // The helpers read whole rows in bands (their wait reads a texel of
      // the bound framebuffer: this one); where one fails, the rows are read here.
      bool banded = false;
      if (bands) {
        framebuffer.bind();
        banded =
            bands->read(*framebuffer.target, y, rows, int(channels), element, dest + done * bytes);
      }
      if (!banded) read(0, y, grid.width, rows, dest + done * bytes);
      texel += std::size_t(rows) * width;
      done += std::size_t(rows) * width * channels;
      continue;
    }
    int span = int(std::min<std::size_t>(texels, width - std::size_t(x)));
    read(x, y, span, 1, dest + done * bytes);
    texel += std::size_t(span);
    done += std::size_t(span) * channels;
  }
  if (done < count) {
    unsigned char last[16];
    read(int(texel % width), int(texel / width), 1, 1, last);
    std::memcpy(dest + done * bytes, last, (count - done) * bytes);
  }
}

void clearPadding(Framebuffer& framebuffer, const TexelGrid& grid) {
  if (grid.padding() == 0) return;
  const std::size_t channels = std::size_t(grid.channels);
  int row = grid.height - 1;
  // texels of the last row in use, and the values used in the last of them (0: all)
  int used = int((grid.values + channels - 1) / channels - std::size_t(row) * grid.width);
  int partial = int(grid.values % channels);
  framebuffer.bind();
  glEnable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  if (used < grid.width) {
    glScissor(used, row, grid.width - used, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  if (partial) {
    glScissor(used - 1, row, 1, 1);
    glColorMask(GL_FALSE, partial < 2, partial < 3, GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  glDisable(GL_SCISSOR_TEST);
}

}  // namespace gpgpu
