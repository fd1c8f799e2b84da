#pragma once

#include <string>
#include <vector>

#include "gpu/texture.h"

class GpuArray;

// Where a context's GL comes from: the GLUT window (needed to show an array),
// or a headless EGL context that needs no X server and no display.
enum ContextKind { WINDOW, HEADLESS };

// Opens the window (or the headless context) on construction and knows every
// array made in it, in construction order. Kernels run in it share `prelude`
// and `timed`. A process has one GL context: the first GpuContext makes it;
// later ones share it (a WINDOW context after a HEADLESS one is refused).
class GpuContext {
 public:
  std::vector<GpuArray*> arrays;  // not owned
  std::string prelude;            // placed after the uniform declarations of every kernel
  bool timed;                     // kernels run as a timed series when set

  explicit GpuContext(ContextKind kind = WINDOW);
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;

  void add(GpuArray* array);
};

// A named float array on the GPU: a texture, and a framebuffer aimed at it so
// kernels can render into it. `name` is the GLSL identifier of its sampler.
class GpuArray : public Texture, public Framebuffer {
 public:
  GpuContext* context;  // not owned; must outlive the array
  std::string name;

  // Ends the process with one line when GL cannot make the array (no float
  // textures, out of memory, a size it refuses, a framebuffer it cannot render to).
  GpuArray(GpuContext* context, std::string name, int width, int height, const float* data,
           GLenum internalFormat, MipLevels levels = WITH_MIPMAPS);
  // Leaves the context's list; the other arrays keep their order.
  ~GpuArray();

  // The sampler and scale uniforms of every array of the context, then its prelude.
  std::string declarations() const;
};

// Exchanges the GL storage (texture and framebuffer) behind two arrays of one
// context with the same size and format. Names, context order and every
// KernelSite built for either stay as they were, so a kernel that samples `a`
// now reads what was in `b`. Any other pair ends the process with one line.
void swapArrays(GpuArray& a, GpuArray& b);
