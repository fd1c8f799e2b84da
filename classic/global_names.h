#pragma once

// The original API's global spellings of the GL layer's names: vec3, vec4,
// Texture, Framebuffer, the mip level choice, drawFullQuad and the kinds of
// context. <gpgpu/gpgpu.h> never includes this header, so that a program of
// the library API alone may define names of its own such as these;
// gpu/kernel.h always does.

#include "../gl/context.h"
#include "../gl/texture.h"
#include "framebuffer.h"

// Small host vectors handed to GL as pointers to their first float.
struct vec3 {
  float x, y, z;
  vec3(float x, float y, float z) : x(x), y(y), z(z) {}
  operator const float*() const { return &x; }
};

struct vec4 {
  float x, y, z, w;
  vec4(float x, float y, float z, float w) : x(x), y(y), z(z), w(w) {}
  operator const float*() const { return &x; }
};

// The GL layer's framebuffer with the original API's kernel pass drawn by
// hand (classic/framebuffer.h).
class Framebuffer : public gpgpu::Framebuffer {
 public:
  using gpgpu::Framebuffer::Framebuffer;
  void run(GLhandleARB program);
  void timedRun(GLhandleARB program);
};

using gpgpu::drawFullQuad;
using gpgpu::MipLevels;
using gpgpu::NO_MIPMAPS;
using gpgpu::Texture;
using gpgpu::WITH_MIPMAPS;

using gpgpu::ContextKind;
using gpgpu::HEADLESS;
using gpgpu::WINDOW;
