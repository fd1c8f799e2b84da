#pragma once

// What the in-process test files share: the kind of context this run makes
// (the whole suite runs on the window, and again headless with no X server)
// and small helpers for reading results.

#include <GL/glew.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "classic/global_names.h"
#include "classic/site.h"
#include "lib/kernel.h"
#include "rules/format.h"

extern ContextKind contextKind;

inline bool compat() { return gpgpu::livingGl().api == gpgpu::GlApi::COMPAT; }

// The entry points that count the toolkit's shader compiles and its
// glUniform4fv calls: the living context's, which it chose for its API (the
// ARB ones on the compatibility profile, the core ones on the others).
inline PFNGLCREATESHADERPROC& shaderCreation() { return gpgpu::livingGl().entries.createShader; }
inline PFNGLUNIFORM4FVPROC& uniform4fvEntry() { return gpgpu::livingGl().entries.uniform4fv; }

inline GLint integer(GLenum name) {
  GLint value = -1;
  glGetIntegerv(name, &value);
  return value;
}

inline std::vector<float> readAll(gpgpu::Framebuffer& framebuffer) {
  std::vector<float> data(4 * framebuffer.target->width * framebuffer.target->height, -1.0f);
  framebuffer.read(data.data(), framebuffer.target->width, framebuffer.target->height, 0, 0);
  return data;
}

// Distinct values, one per float, so any misplaced texel shows.
// Host values of `element`, distinct and irregular, as the bytes a caller
// would hand over.
inline std::vector<unsigned char> someValues(std::size_t n, gpgpu::Element element,
                                             unsigned seed = 7) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(n * gpgpu::elementBytes(element));
  for (std::size_t i = 0; i < n; i++) {
    float v = std::uniform_real_distribution<float>(-3, 3)(random);
    if (element == gpgpu::Element::FLOAT32) {
      std::memcpy(&bytes[4 * i], &v, 4);
    } else if (element == gpgpu::Element::FLOAT16) {
      std::uint16_t half = gpgpu::halfFromFloat(v);
      std::memcpy(&bytes[2 * i], &half, 2);
    } else {
      bytes[i] = (unsigned char)(random() % 256);
    }
  }
  return bytes;
}

inline std::vector<float> ramp(int floats, float offset = 0) {
  std::vector<float> data(floats);
  for (int i = 0; i < floats; i++) data[i] = offset + 0.25f * i;
  return data;
}

// Counts calls through one of GLEW's entry-point pointers while it lives.
template <typename Pointer>
class CallCounter;
template <typename Result, typename... Args>
class CallCounter<Result(GLAPIENTRY*)(Args...)> {
 public:
  using Pointer = Result(GLAPIENTRY*)(Args...);
  explicit CallCounter(Pointer& entry) : entry(entry), original(entry) {
    real = original;
    calls = 0;
    entry = &counted;
  }
  ~CallCounter() { entry = original; }
  static int calls;

 private:
  static Result GLAPIENTRY counted(Args... args) {
    ++calls;
    return real(args...);
  }
  static Pointer real;
  Pointer& entry;
  Pointer original;
};
template <typename Result, typename... Args>
int CallCounter<Result(GLAPIENTRY*)(Args...)>::calls = 0;
template <typename Result, typename... Args>
typename CallCounter<Result(GLAPIENTRY*)(Args...)>::Pointer
    CallCounter<Result(GLAPIENTRY*)(Args...)>::real = nullptr;
