#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entry.h"
#include "storage_pool.h"

namespace gpgpu {

// Where a context's GL comes from: the GLUT window (needed to show an array),
// or a headless EGL context that needs no X server and no display.
enum ContextKind { WINDOW, HEADLESS };

struct EglContext;
class ReadBands;

// Everything the toolkit knows about one GL context: where it came from,
// whether GLEW loaded its entry points, the limits it was asked for once, and
// the start of its clock. Every Context and Kernel on that GL context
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
  int fragmentUnits = 0;    // GL_MAX_TEXTURE_IMAGE_UNITS: the samplers one pass reads
  int maxTextureSize = 0;   // GL_MAX_TEXTURE_SIZE
  int maxDrawBuffers = 1;   // GL_MAX_DRAW_BUFFERS
  int loopCap = 0;          // measured by gpgpu::loopCap; 0 until then
  unsigned generation;      // tells apart the GL contexts one process makes in turn
  std::thread::id thread;   // the one thread that may use it (see checkThread)
  // How a front end's sentences tell one of its threads ("thread
  // 'MainThread'" for Python's), or empty where it does not know the thread:
  // the refusal of checkThread then tells it as C++ does (the main thread,
  // the name pthread_setname_np gave it, or its id).
  std::function<std::string(std::thread::id)> threadName;
  std::string device;  // a headless context's EGL choice, as asked for
  std::chrono::steady_clock::time_point start;
  int (*windowClock)() = nullptr;  // the window's clock (GLUT's), set by adoptWindow
  // The entry points this context's calls go through, chosen as it is made.
  GlEntries entries;
  StoragePool pool{entries};  // dropped arrays' storage, freed with the GL context
  // The threads llvmpipe draws with: LP_NUM_THREADS when the context was
  // made, at most RENDERER_THREAD_CAP; -1 if unset (llvmpipe's own count)
  // and while an adaptive context's count is open.
  int rendererThreads = -1;
  // Made with no count asked for: the first array settles it, and the
  // first made while no texture lives settles it again (settleThreads).
  bool adaptiveThreads = false;
  bool threadsOpen = false;  // not settled yet
  int threadsHeld = 0;       // arrays made meanwhile settle nothing (the loop-cap probe's)
  long liveTextures = 0;     // texture names made here and not yet deleted or pooled
  // Every quad drawn on this context (each pass of a kernel is one): what a
  // test counts to see that an expression ran in one pass.
  unsigned long draws = 0;

  // Helper contexts reading large blocks in bands (gl/bands.h: readBandsOf
  // makes them once, or finds they cannot be made).
  std::unique_ptr<ReadBands> readBands;
  bool readBandsTried = false;
  // The faster transfer paths this context may take where they apply (the
  // library's rules say where), each with the plain path as its fallback;
  // a test turns one off to compare its results with the plain path's.
  struct TransferPaths {
    bool bandedReads = true;  // large read-backs in bands (gl/bands.h)
    bool freshWrites = true;  // a whole write into storage no recent pass used
  } transfers;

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

  // A headless context's EGL context (null for the window's).
  const EglContext* eglContext() const { return egl_.get(); }

  // An adaptive context's renderer threads, settled by the first texture
  // made on it, and again by one made while no other lives (a warm-up on a
  // small piece, dropped before the work): rendererThreadsFor(width,
  // height). llvmpipe fixes its threads as an EGL display starts, so a
  // count other than the context's makes the GL context again; nothing
  // but programs lives on it then (the pool is emptied first), and those
  // are built again (Program::record).
  void settleThreads(int width, int height);
  // The same with `threads` asked for.
  void settleThreadsTo(int threads);
  // Fixes the count as it stands, for good (for GL objects that cannot be
  // made again: a caller's own program, a framebuffer of no texture).
  void closeThreads();

 private:
  std::string threadText_;  // the owning thread as C++ tells it, taken on that thread
  std::unique_ptr<EglContext> egl_;
  mutable std::mutex takeover_;
  mutable std::atomic<bool> ended_{false};
};

// The state of the window's GL context (opening the window the first time),
// or of the process's headless one (making it if none lives). Throws Error.
// A headless context's EGL device is `device` (an index, "surfaceless", or
// empty for GPGPU_EGL_DEVICE's choice); asking for another device than the
// living headless context's is refused (Error, MISUSE), and so is another
// API than its, whether given or chosen by GPGPU_GL_API (a context asks for
// none only when neither names one). A headless context's `api` is
// GPGPU_GL_API's choice unless given; a window's is COMPAT, whatever is
// asked.
std::shared_ptr<GlState> acquireGl(ContextKind kind, const std::string& device = "");
std::shared_ptr<GlState> acquireGl(ContextKind kind, const std::string& device, GlApi api);

// The process's living GL context (the window's, or the headless one while
// anything holds it), for the calls of the original API that name no
// context: the classic Texture and Framebuffer constructors, makeProgram,
// drawFullQuad, the timing clock. The library's own calls reach GL through
// the context their objects hold. Throws Error (MISUSE) when none lives.
GlState& livingGl();
// The same, or null.
GlState* livingGlOrNull();

// Throws Error (MISSING_FEATURE) naming `what`, `gl`'s version and renderer,
// unless `present` is true and GLEW loaded `gl`'s entry points (requireGl of
// window/window.h, for a context at hand).
void requireGl(const GlState& gl, bool present, const char* what);

// Keeps the headless context (if any) alive to the end of the process, for
// callers that use GL without holding a Context.
void pinHeadless(std::shared_ptr<GlState> state);

// Records the window's GL context, once initWindow has made it current;
// `clock` gives its whole milliseconds (GLUT's).
void adoptWindow(int (*clock)());

// Opens the window and makes its GL context current (ending with
// adoptWindow). The GL layer has no window of its own: the layer that has
// one (classic/window.h) sets it, and a WINDOW context is refused (Error,
// MISSING_FEATURE) in a program without it.
using WindowOpener = void (*)();
void setWindowOpener(WindowOpener open);

// The most threads llvmpipe draws with (Mesa's LP_MAX_THREADS): a larger
// LP_NUM_THREADS gives this many.
constexpr int RENDERER_THREAD_CAP = 32;

// llvmpipe draws a pass in tiles of 64 x 64 texels, a thread a tile, and
// each of its threads adds to every pass's fixed cost: the threads a pass
// into width x height texels is fastest with, as measured: one for each
// 10 000 texels, at most one a tile, one a core and RENDERER_THREAD_CAP,
// and 0 (the calling thread draws) where that leaves fewer than two.
int rendererThreadsFor(int width, int height);
// The largest texture side llvmpipe makes (its GL_MAX_TEXTURE_SIZE).
constexpr int RENDERER_TEXTURE_CAP = 16384;
// The same for the texel grid of an array of `shape` (gpgpu::texelGrid),
// which must be one GL can make: throws Error (MISUSE) for a shape with no
// grid, and (RESOURCE, as making the array fails) for a grid with a side
// above the living context's GL_MAX_TEXTURE_SIZE, or llvmpipe's when no
// context lives.
int rendererThreadsFor(const std::vector<std::size_t>& shape);
// Asks llvmpipe for `threads` threads (0: none, the calling thread draws)
// in the next GL context the process makes: LP_NUM_THREADS, which Mesa
// reads as it makes one; more than RENDERER_THREAD_CAP are that many, which
// the context then reports. Throws Error (MISUSE) when a GL context lives
// with another count (it is fixed while it lives), or for a count below 0.
void requestRendererThreads(int threads);
// Asks for an adaptive count in the next GL context the process makes, as a
// headless context made with LP_NUM_THREADS unset has: the first array
// made on it settles its threads (rendererThreadsFor of the array's grid).
// Clears LP_NUM_THREADS. Throws Error (MISUSE) when a GL context lives with
// a count that was asked for.
void requestAdaptiveRendererThreads();

}  // namespace gpgpu
