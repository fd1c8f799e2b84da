#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../gl/context.h"
#include "../gl/texture.h"
#include "../lib/array.h"

// The original API's context and array: the library's gpgpu::Context and
// gpgpu::Array, with what the kernel sites read from them (the prelude, the
// timed flag, the declarations) and the window as the default.

class GpuArray;

// A gpgpu::Context whose kernel sites share `prelude` and `timed`, made
// with the window unless asked otherwise. Making one installs the fatal
// report (classic/fatal.h) and lets a WINDOW context open the GLUT window.
class GpuContext : public gpgpu::Context {
 public:
  std::string prelude;  // placed after the uniform declarations of every site's kernel
  bool timed = false;   // sites run as a timed series, with the timing line, when set

  // Throws gpgpu::Error when no GL context can be had.
  explicit GpuContext(gpgpu::ContextKind kind = gpgpu::WINDOW);
  GpuContext(gpgpu::ContextKind kind, const std::string& device);
  GpuContext(gpgpu::ContextKind kind, const std::string& device, gpgpu::GlApi api);
  explicit GpuContext(std::shared_ptr<gpgpu::GlState> gl);
};

// A gpgpu::Array of a GpuContext, with the text a hand-written shader
// declares it by and the framebuffer's passes of the original API.
class GpuArray : public gpgpu::Array {
 public:
  // As gpgpu::Array's constructors (lib/array.h), in a GpuContext.
  GpuArray(GpuContext* context, std::string name, int width, int height, const float* data,
           GLenum internalFormat, gpgpu::MipLevels levels = gpgpu::WITH_MIPMAPS);
  GpuArray(GpuContext* context, std::string name, int width, int height, gpgpu::HostIn data,
           GLenum internalFormat, gpgpu::MipLevels levels = gpgpu::WITH_MIPMAPS);
  GpuArray(GpuContext* context, std::string name, const std::vector<std::size_t>& shape,
           gpgpu::Element element, const void* data = nullptr);
  GpuArray(GpuContext* context, std::string name, const std::vector<std::size_t>& shape,
           gpgpu::Element element, gpgpu::HostIn data);
  GpuArray(GpuContext* context, std::string name, const std::vector<std::size_t>& shape,
           const float* data = nullptr);
  GpuArray(GpuContext* context, std::string name, const std::vector<std::size_t>& shape,
           gpgpu::HostIn data);
  GpuArray(GpuContext* context, std::string name, const std::vector<std::size_t>& shape,
           gpgpu::Element element, Uncleared);

  // The sampler and scale uniforms of every array of the context, then its prelude.
  std::string declarations() const;

  // A kernel pass of `program` into the array, with the locationScale
  // uniform its kernels read; and passes until the timing has settled,
  // then the timing line (classic/timing.h).
  void run(GLhandleARB program);
  void timedRun(GLhandleARB program);

  // The GpuContext it was made in (every constructor takes one), or an
  // Error when the array is detached or moved from.
  GpuContext& liveContext() const;
};

using gpgpu::swapArrays;
