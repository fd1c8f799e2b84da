/*
 * Opens the GL context, makes arrays as a texture with a framebuffer on it, and ends the process
 * through fatalLine when either fails. An array is checked right after its GL objects are made,
 * then joins its context's list, and leaves it on destruction. declarations turns that list into
 * the uniforms of a kernel, in order of construction. swapArrays exchanges the storage of two
 * arrays and leaves names and list alone.
 */
#include "gpu/array.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "glsl/program.h"
#include "window/headless.h"
#include "window/window.h"

namespace {

// Takes both glGetError codes and framebuffer statuses; their values do not overlap, so one switch
// can serve.
const char* glErrorName(GLenum error) {
  switch (error) {
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT:
      return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT_EXT:
      return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
    case GL_FRAMEBUFFER_UNSUPPORTED_EXT:
      return "GL_FRAMEBUFFER_UNSUPPORTED";
    default:
      return "an unknown GL error";
  }
}

// GL reports a failed allocation only through glGetError, and a framebuffer it
// cannot render into simply draws nothing: either way the array would read
// back as zeros with no sign of trouble. This is the one place the toolkit
// asks, right after the array's texture and framebuffer were made.
void checkArrayMade(const GpuArray& array, GLenum internalFormat) {
  bool floatFormat = internalFormat == GL_RGBA32F_ARB || internalFormat == GL_RGBA16F_ARB;
  requireGl(!floatFormat || GLEW_ARB_texture_float,
            "The float-texture extension GL_ARB_texture_float");
  char size[96];
  // Counts 16 bytes a texel. Starting from 16.0 keeps the product in floating point, where large
  // sides cannot overflow an int; 1024x1024 gives 16.0 MiB.
  std::snprintf(size, sizeof size, "%dx%d texels, %.1f MiB", array.width, array.height,
                16.0 * array.width * array.height / (1 << 20));
  std::string what = "OpenGL cannot make the array '" + array.name + "' (" + size + "): ";
  GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    std::string why =
        error == GL_OUT_OF_MEMORY ? "the renderer is out of memory"
        : error == GL_INVALID_VALUE
            ? "a side is not between 1 and GL_MAX_TEXTURE_SIZE (" + std::to_string(maxSize) + ")"
            : "the format is refused";
    fatalLine(what + why + " (" + glErrorName(error) + ")");
  }
  // This asks about the framebuffer bound now, so the array's own must still be bound from its
  // construction.
  GLenum status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
  if (status != GL_FRAMEBUFFER_COMPLETE_EXT) {
    fatalLine(what + "its framebuffer is incomplete (" + glErrorName(status) + ")");
  }
}

}  // namespace

GpuContext::GpuContext(ContextKind kind) {
  if (kind == HEADLESS) {
    std::string failure = initHeadless();
    if (!failure.empty()) fatalLine(failure);
  } else if (headlessInitialized) {
    fatalLine("a window cannot open in a process whose GL context is already headless");
  } else {
    initWindow(800, 600, "GPGPU Program");
  }
  timed = false;
}

void GpuContext::add(GpuArray* array) { arrays.push_back(array); }

GpuArray::GpuArray(GpuContext* context, std::string name, int width, int height, const float* data,
                   GLenum internalFormat, MipLevels levels)
    : Texture(width, height, data, internalFormat, levels),
      Framebuffer(this),
      context(context),
      name(std::move(name)) {
  // Texture is the first base, so it is complete when Framebuffer is given this. The array joins
  // the list only once it has passed the check.
  checkArrayMade(*this, internalFormat);
  context->add(this);
}

GpuArray::~GpuArray() {
  auto& list = context->arrays;
  // remove closes the gap without reordering the rest, so later declarations keep their order.
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::string GpuArray::declarations() const {
  std::string text;
  for (const GpuArray* a : context->arrays) {
    // An array named a gives "uniform sampler2D a;" and "uniform vec2 aScale;". The prelude is
    // added last so that it can use them.
    text += "uniform sampler2D " + a->name + ";\n";
    text += "uniform vec2 " + a->name + "Scale;\n";
  }
  return text + context->prelude;
}

void swapArrays(GpuArray& a, GpuArray& b) {
  auto shape = [](const GpuArray& x) {
    char text[64];
    // A 64x64 array of GL_RGBA32F_ARB reads "64x64, format 0x8814".
    std::snprintf(text, sizeof text, "%dx%d, format 0x%x", x.width, x.height,
                  unsigned(x.internalFormat));
    return std::string(text);
  };
  std::string pair = "the arrays '" + a.name + "' and '" + b.name + "' cannot exchange storage: ";
  if (&a == &b) fatalLine(pair + "they are one array");
  if (a.context != b.context) fatalLine(pair + "they belong to different contexts");
  if (a.width != b.width || a.height != b.height || a.internalFormat != b.internalFormat) {
    fatalLine(pair + "they differ in size or format (" + shape(a) + " against " + shape(b) + ")");
  }
  // Each framebuffer stays attached to the texture it was made with, so the
  // two names move together and each array renders into its own texture.
  std::swap(a.Texture::id, b.Texture::id);
  // Texture units still hold what was bound before the exchange, so a caller must bind again
  // before drawing, as Kernel::iterate does.
  std::swap(a.Framebuffer::id, b.Framebuffer::id);
}
