#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../glsl/dialect.h"
#include "storage_pool.h"

namespace gpgpu {

// Where a context's GL comes from: the GLUT window (needed to show an array),
// or a headless EGL context that needs no X server and no display.
enum ContextKind { WINDOW, HEADLESS };

struct EglContext;

// Everything the toolkit knows about one GL context: where it came from,
// whether GLEW loaded its entry points, the limits it was asked for once, and
// the start of its clock. Every GpuContext and Kernel on that GL context
// shares it; a headless GL context lives while any of them does.
class GlState {
 public:
  ContextKind kind;
  GlApi api;                 // the window's is always COMPAT
  bool floatTargets = true;  // float32 arrays can be rendered into (ES: EXT_color_buffer_float)
  bool halfTargets = true;   // float16 arrays too (ES: EXT_color_buffer_half_float)
  bool borderClamp = true;   // zero edges (ES: 3.2, or EXT_texture_border_clamp)
  bool floatMipmaps = true;  // mip levels of float32 arrays (ES: OES_texture_float_linear)
  unsigned quadArray = 0;    // the vertex array and buffer drawFullQuad draws from (core, ES)
  unsigned quadBuffer = 0;
  unsigned glewStatus = 0;  // glewInit's result, GLEW_OK once fixed up for EGL
  int textureUnits = 0;     // GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS
  int maxTextureSize = 0;   // GL_MAX_TEXTURE_SIZE
  int maxDrawBuffers = 1;   // GL_MAX_DRAW_BUFFERS
  int loopCap = 0;          // measured by gpgpu::loopCap; 0 until then
  unsigned generation;      // tells apart the GL contexts one process makes in turn
  std::thread::id thread;   // the one thread that may use it (see checkThread)
  std::string device;       // a headless context's EGL choice, as asked for
  std::chrono::steady_clock::time_point start;
  StoragePool pool;          // dropped arrays' storage, freed with the GL context
  int rendererThreads = -1;  // LP_NUM_THREADS when the context was made; -1 if unset

  GlState(ContextKind kind, GlApi api, std::unique_ptr<EglContext> egl);
  ~GlState();
  GlState(const GlState&) = delete;
  GlState& operator=(const GlState&) = delete;

  // Whole milliseconds since the context was made: GLUT's clock for the
  // window, the steady clock for a headless context.
  int elapsedMilliseconds() const;

  // Refuses use from a thread other than the one the context is current
  // on. A headless context whose thread has ended (its last use released
  // it there) is taken over by the calling thread instead: it is made
  // current here and belongs to this thread from now on.
  void checkThread() const;
  // Whether the thread the context belongs to has ended.
  bool threadEnded() const { return ended_; }
  // The thread's end, on that thread: a headless context is released there
  // so that another thread can take it over.
  void endThread() noexcept;

  // One of GL's strings (GL_VERSION, GL_RENDERER, GL_SHADING_LANGUAGE_VERSION),
  // or an empty text where GL gives none. The context must be current.
  std::string glString(unsigned name) const;

  // Diagnostics: how many of the names 1 to `limit` GL knows as textures,
  // framebuffers and programs (-1 where GL lacks the query). GL reuses
  // freed names, so objects that are never freed show as counts that grow.
  struct ObjectCounts {
    int textures, framebuffers, programs;
  };
  ObjectCounts countObjects(unsigned limit) const;

  // Whether GL lists the extension (glGetStringi on the newer APIs).
  bool hasExtension(const std::string& name) const;

 private:
  std::unique_ptr<EglContext> egl_;
  mutable std::mutex takeover_;
  mutable std::atomic<bool> ended_{false};
};

// The state of the window's GL context (opening the window the first time),
// or of the process's headless one (making it if none lives). Throws Error.
// A headless context's EGL device is `device` (an index, "surfaceless", or
// empty for GPGPU_EGL_DEVICE's choice); asking for another device than the
// living headless context's is refused (Error, MISUSE), and so is another
// API than its. A headless context's `api` is GPGPU_GL_API's choice unless
// given; a window's is COMPAT, whatever is asked.
std::shared_ptr<GlState> acquireGl(ContextKind kind, const std::string& device = "");
std::shared_ptr<GlState> acquireGl(ContextKind kind, const std::string& device, GlApi api);

// The GL context current in this process, or an Error saying there is none.
GlState& currentGl();
// The same, or null.
GlState* currentGlOrNull();

// Keeps the headless context (if any) alive to the end of the process:
// initHeadless's callers use GL without holding a GpuContext.
void pinHeadless(std::shared_ptr<GlState> state);

// Records the window's GL context, once initWindow has made it current.
void adoptWindow();

// llvmpipe draws a pass in tiles of 64 x 64 texels, a thread a tile, and
// each of its threads adds to every pass's fixed cost: the threads a pass
// into width x height texels is fastest with, as measured: one for each
// 10 000 texels, at most one a tile and one a core, and 0 (the calling
// thread draws) where that leaves fewer than two.
int rendererThreadsFor(int width, int height);
// Asks llvmpipe for `threads` threads (0: none, the calling thread draws)
// in the next GL context the process makes: LP_NUM_THREADS, which Mesa
// reads as it makes one. Throws Error (MISUSE) when a GL context lives with
// another setting (the count is fixed while it lives), or for a count
// below 0.
void requestRendererThreads(int threads);

}  // namespace gpgpu

#ifndef GPGPU_NO_GLOBAL_NAMES
using gpgpu::ContextKind;
using gpgpu::HEADLESS;
using gpgpu::WINDOW;
#endif
