#include "classic/show.h"

#include <memory>
#include <vector>

#include "classic/global_names.h"
#include "classic/view.h"
#include "classic/window.h"
#include "gl/texture.h"
#include "lib/array.h"

gpgpu::Array* shownArray = nullptr;

namespace {

// The picture the view draws, made when it starts: null for an array that
// has no picture (one dimension), whose texels are drawn as they are.
std::unique_ptr<gpgpu::Texture> shownPicture;

void drawShownArray() {
  if (shownPicture) {
    shownPicture->draw();
  } else if (shownArray) {
    shownArray->draw();
  }
}

// The picture as a texture of bytes: GL puts texel row 0 at the bottom, so
// the picture's rows go in from the last, and its row 0 is drawn at the
// top. Grey repeats in red, green and blue; alpha is 1, as the window
// composites none.
std::unique_ptr<gpgpu::Texture> pictureTexture(gpgpu::Array& array,
                                               const gpgpu::PictureRange& range,
                                               const std::string& colourMap) {
  const gpgpu::Picture picture = gpgpu::pictureOf(array, range, colourMap);
  const std::size_t w = picture.width, h = picture.height, c = picture.channels;
  const bool grey = c < 3;
  std::vector<unsigned char> texels(4 * w * h);
  for (std::size_t y = 0; y < h; y++) {
    const unsigned char* row = picture.pixels.data() + (h - 1 - y) * w * c;
    for (std::size_t x = 0; x < w; x++) {
      const unsigned char* p = row + x * c;
      unsigned char* t = &texels[4 * (y * w + x)];
      t[0] = p[0];
      t[1] = p[grey ? 0 : 1];
      t[2] = p[grey ? 0 : 2];
      t[3] = 255;
    }
  }
  auto texture = std::make_unique<gpgpu::Texture>(array.Texture::gl(), int(w), int(h), nullptr,
                                                  GL_RGBA8, gpgpu::NO_MIPMAPS);
  texture->bind(0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, int(w), int(h), GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  return texture;
}

}  // namespace

void showArray(gpgpu::Array* array, const char* title) {
  // The plain picture, as gpgpu::pngBytes(array) makes it: floats clamped to 0..1.
  const bool bytes = array->format().element == gpgpu::Element::UINT8;
  showArray(array, title, gpgpu::PictureRange{0.0, bytes ? 255.0 : 1.0}, "");
}

void showArray(gpgpu::Array* array, const char* title, const gpgpu::PictureRange& range,
               const std::string& colourMap) {
  bool pictured = true;
  try {
    gpgpu::checkPictureShape(array->shape());
  } catch (const gpgpu::Error&) {
    // A range or a map asks for the picture the array does not have.
    if (range.low || range.high || !colourMap.empty()) throw;
    pictured = false;
  }
  // A headless context is refused by showInWindow before any work is done.
  if (pictured && windowInitialized) shownPicture = pictureTexture(*array, range, colourMap);
  shownArray = array;
  struct Drop {
    ~Drop() { shownPicture.reset(); }
  } drop;
  showInWindow(drawShownArray, title);
}
