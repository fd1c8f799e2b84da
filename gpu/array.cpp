#include "gpu/array.h"

#include "window/window.h"

GpuContext::GpuContext() {
  initWindow(800, 600, "GPGPU Program");
  timed = false;
}

void GpuContext::add(GpuArray* array) { arrays.push_back(array); }

GpuArray::GpuArray(GpuContext* context, std::string name, int width, int height, const float* data,
                   GLenum internalFormat)
    : Texture(width, height, data, internalFormat),
      Framebuffer(this),
      context(context),
      name(std::move(name)) {
  context->add(this);
}

std::string GpuArray::declarations() const {
  std::string text;
  for (const GpuArray* a : context->arrays) {
    text += "uniform sampler2D " + a->name + ";\n";
    text += "uniform vec2 " + a->name + "Scale;\n";
  }
  return text + context->prelude;
}
