/*
 * Puts the original API's context and array on top of gpgpu::Context and gpgpu::Array. The context
 * constructors pass their first argument through broughtUp, so its set-up steps run before the
 * base constructor starts. The array constructors forward their arguments unchanged, and the
 * array's passes go to gpgpu::classic with the array itself as the framebuffer drawn into.
 */
#include "classic/context.h"

#include <utility>

#include "classic/fatal.h"
#include "classic/framebuffer.h"
#include "classic/window.h"

namespace {
// What every bring-up of the original API does before its GL context is
// had: an uncaught Error gets the fatal report, and a WINDOW context can
// open the window.
template <typename T>
T&& broughtUp(T&& first) {
  enableWindows();
  gpgpu::installFatalReports();
  // Hands back a reference to the caller's own parameter, which lives until the constructor ends;
  // forwarding keeps a moved shared_ptr movable.
  return std::forward<T>(first);
}
}  // namespace

// A base constructor's arguments are evaluated before its body, the one place where a derived
// class can run code ahead of its base.
GpuContext::GpuContext(gpgpu::ContextKind kind) : gpgpu::Context(broughtUp(kind)) {}

GpuContext::GpuContext(gpgpu::ContextKind kind, const std::string& device)
    : gpgpu::Context(broughtUp(kind), device) {}

GpuContext::GpuContext(gpgpu::ContextKind kind, const std::string& device, gpgpu::GlApi api)
    : gpgpu::Context(broughtUp(kind), device, api) {}

GpuContext::GpuContext(std::shared_ptr<gpgpu::GlState> gl)
    : gpgpu::Context(broughtUp(std::move(gl))) {}

GpuArray::GpuArray(GpuContext* context, std::string name, int width, int height, const float* data,
                   GLenum internalFormat, gpgpu::MipLevels levels)
    : gpgpu::Array(context, std::move(name), width, height, data, internalFormat, levels) {}

GpuArray::GpuArray(GpuContext* context, std::string name, int width, int height, gpgpu::HostIn data,
                   GLenum internalFormat, gpgpu::MipLevels levels)
    : gpgpu::Array(context, std::move(name), width, height, data, internalFormat, levels) {}

GpuArray::GpuArray(GpuContext* context, std::string name, const std::vector<std::size_t>& shape,
                   gpgpu::Element element, const void* data)
    : gpgpu::Array(context, std::move(name), shape, element, data) {}

GpuArray::GpuArray(GpuContext* context, std::string name, const std::vector<std::size_t>& shape,
                   gpgpu::Element element, gpgpu::HostIn data)
    : gpgpu::Array(context, std::move(name), shape, element, data) {}

GpuArray::GpuArray(GpuContext* context, std::string name, const std::vector<std::size_t>& shape,
                   const float* data)
    : gpgpu::Array(context, std::move(name), shape, data) {}

GpuArray::GpuArray(GpuContext* context, std::string name, const std::vector<std::size_t>& shape,
                   gpgpu::HostIn data)
    : gpgpu::Array(context, std::move(name), shape, data) {}

GpuArray::GpuArray(GpuContext* context, std::string name, const std::vector<std::size_t>& shape,
                   gpgpu::Element element, Uncleared uncleared)
    : gpgpu::Array(context, std::move(name), shape, element, uncleared) {}

std::string GpuArray::declarations() const {
  const GpuContext& context = liveContext();
  std::string text;
  // The array itself is declared along with the others. An array named "a" gives "uniform
  // sampler2D a;" and "uniform vec2 aScale;". The prelude comes last, so its code can use these
  // uniforms.
  for (const gpgpu::Array* a : context.arrays) {
    text += "uniform sampler2D " + a->name + ";\n";
    text += "uniform vec2 " + a->name + "Scale;\n";
  }
  return text + context.prelude;
}

void GpuArray::run(GLhandleARB program) { gpgpu::classic::run(*this, program); }

void GpuArray::timedRun(GLhandleARB program) { gpgpu::classic::timedRun(*this, program); }

// Every constructor takes a GpuContext, and a move hands it on with the
// array: the context of a GpuArray is always one.
GpuContext& GpuArray::liveContext() const {
  // The cast is unchecked: a constructor that took a plain gpgpu::Context would make it undefined
  // behaviour.
  return static_cast<GpuContext&>(gpgpu::Array::liveContext());
}
