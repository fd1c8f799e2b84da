#include "gl/context.h"

#include <GL/glew.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "rules/dialect.h"
#include "rules/error.h"
#include "gl/fork.h"
#include "rules/calls.h"
#include "rules/grid.h"
#include "gl/bands.h"
#include "gl/egl.h"
#include "gl/program.h"

namespace gpgpu {
namespace {

// The process's GL contexts. Made once and never destroyed, so nothing here
// is torn down at exit after Mesa's own exit handlers have run.
struct Registry {
  std::shared_ptr<GlState> window;  // the window is never closed
  std::weak_ptr<GlState> headless;
  std::shared_ptr<GlState> pinned;  // pinHeadless's hold
  unsigned made = 0;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

GLint integer(GLenum name, GLint fallback) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value > 0 ? value : fallback;
}

std::string thisThreadText();

}  // namespace

GlState::GlState(ContextKind kind, GlApi api, std::unique_ptr<EglContext> egl)
    : kind(kind),
      api(api),
      generation(++registry().made),
      thread(std::this_thread::get_id()),
      start(std::chrono::steady_clock::now()),
      threadText_(thisThreadText()),
      egl_(std::move(egl)) {
  if (const char* threads = std::getenv("LP_NUM_THREADS")) {
    rendererThreads = std::min(std::atoi(threads), RENDERER_THREAD_CAP);
  }
  noteGlProcess();
  // GLEW finds a core profile's or OpenGL ES's entry points only when told
  // to look for every one (the extension list it reads first is gone there).
  if (api != GlApi::COMPAT) glewExperimental = GL_TRUE;
  GLenum status = glewInit();
  // Debian's GLEW is built for GLX: after loading the GL entry points
  // glewInit goes on to GLX's and, on EGL, reports "no GLX display", which
  // only means that. Its earlier errors (no GL version, OpenGL 1.0) count.
#ifdef GLEW_ERROR_NO_GLX_DISPLAY  // GLEW for GLX; the browser's has no GLX
  if (kind == HEADLESS && status == GLEW_ERROR_NO_GLX_DISPLAY) status = GLEW_OK;
#endif
  glewStatus = status;
  entries = GlEntries::chosen(api);
  // Errors left from before this context are not its own.
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
  }
  textureUnits = integer(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS_ARB, 1 << 30);
  fragmentUnits = std::min(integer(GL_MAX_TEXTURE_IMAGE_UNITS_ARB, 16), textureUnits);
  maxTextureSize = integer(GL_MAX_TEXTURE_SIZE, 1 << 30);
  maxDrawBuffers = integer(GL_MAX_DRAW_BUFFERS, 1);
  if (api == GlApi::GLES) {
    floatTargets = hasExtension("GL_EXT_color_buffer_float");
    halfTargets = floatTargets || hasExtension("GL_EXT_color_buffer_half_float");
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    floatMipmaps = hasExtension("GL_OES_texture_float_linear");
    borderClamp = major * 10 + minor >= 32 || hasExtension("GL_EXT_texture_border_clamp") ||
                  hasExtension("GL_OES_texture_border_clamp");
  }
  // An old context may not know a limit: that error is not an array's either.
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
  }
  if (kind == HEADLESS) {
    glDisable(GL_DEPTH_TEST);
    if (api == GlApi::COMPAT) glDisable(GL_ALPHA_TEST);  // the newer APIs have no alpha test
    glDisable(GL_BLEND);
    headlessInitialized = true;
  }
}

GlState::~GlState() {
  readBands.reset();  // the helpers share this context's objects: they end first
  if (kind == HEADLESS) headlessInitialized = false;
  if (adaptiveThreads) Program::record(nullptr);
  // egl_ goes last: the EGL context is destroyed and the display terminated.
}

int GlState::elapsedMilliseconds() const {
  if (windowClock) return windowClock();
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count());
}

namespace {

// The contexts each thread has made or taken over, told of the thread's end
// by its thread_local destructor, which runs on that thread.
struct ThreadWatch {
  std::vector<std::weak_ptr<GlState>> states;
  ~ThreadWatch() {
    for (auto& weak : states) {
      if (auto state = weak.lock()) state->endThread();
    }
  }
};

ThreadWatch& threadWatch() {
  thread_local ThreadWatch watch;
  return watch;
}

std::string threadText(std::thread::id id) {
  std::ostringstream text;
  text << id;
  return text.str();
}

// The calling thread as a sentence tells it: the main thread, a thread by
// the name its maker gave it (pthread_setname_np), or else by its id. A new
// thread starts with the process's name, which tells it from none other.
std::string thisThreadText() {
#ifdef SYS_gettid  // Linux's thread ids and names; a browser's module has one thread
  if (long(syscall(SYS_gettid)) == long(getpid())) return "the main thread";
  char own[64] = "", process[64] = "";
  pthread_getname_np(pthread_self(), own, sizeof own);
  if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
    if (std::fgets(process, sizeof process, comm)) process[std::strcspn(process, "\n")] = 0;
    std::fclose(comm);
  }
  if (*own && std::strcmp(own, process) != 0) return "thread '" + std::string(own) + "'";
#endif
  return "thread " + threadText(std::this_thread::get_id());
}

}  // namespace

void GlState::endThread() noexcept {
  std::lock_guard<std::mutex> lock(takeover_);
  if (thread != std::this_thread::get_id()) return;
  if (egl_) egl_->release();
  ended_ = true;
}

namespace {
[[noreturn]] void refuseInherited() {
  throw Error(ErrorKind::MISUSE,
              "the GL context was made in process " + std::to_string(glProcess()) +
                  ", and this is process " + std::to_string(long(getpid())) +
                  ", a child made by fork: GL contexts do not survive a fork; start child "
                  "processes with the spawn or forkserver method, each making its own context");
}
}  // namespace

void GlState::checkThread() const {
  if (glInherited()) refuseInherited();
  if (std::this_thread::get_id() == thread) return;
  if (ended_ && egl_) {
    std::lock_guard<std::mutex> lock(takeover_);
    GlState& self = const_cast<GlState&>(*this);
    if (ended_ && egl_->makeCurrent()) {
      self.thread = std::this_thread::get_id();
      self.threadText_ = thisThreadText();
      ended_ = false;
      if (auto shared = registry().headless.lock(); shared.get() == this) {
        threadWatch().states.push_back(shared);
      }
      return;
    }
  }
  // A front end's own names for its threads (Python's) where it has them.
  std::string caller = threadName ? threadName(std::this_thread::get_id()) : "";
  std::string owner = threadName ? threadName(thread) : "";
  throw Error(ErrorKind::MISUSE,
              "the GL context is used from " + (caller.empty() ? thisThreadText() : caller) +
                  ", and it is current on " + (owner.empty() ? threadText_ : owner) +
                  " (the process's " + (kind == HEADLESS ? "headless" : "window") + " GL context " +
                  std::to_string(generation) +
                  "); a GL context is current on one thread: use it there, or drop everything "
                  "made in it and let that thread end");
}

std::string GlState::glString(unsigned name) const {
  checkThread();
  const GLubyte* text = glGetString(GLenum(name));
  return text ? reinterpret_cast<const char*>(text) : "";
}

namespace {
template <class Is>
int countNames(Is is, GLuint limit) {
  int count = 0;
  for (GLuint name = 1; name <= limit; name++) count += is(name) == GL_TRUE;
  return count;
}
}  // namespace

GlState::ObjectCounts GlState::countObjects(unsigned limit) const {
  checkThread();
  int programs = glIsProgram ? countNames(glIsProgram, limit) : -1;
  int framebuffers = entries.isFramebuffer ? countNames(entries.isFramebuffer, limit) : 0;
  return {countNames(glIsTexture, limit), framebuffers, programs};
}

bool GlState::hasExtension(const std::string& name) const {
  if (api == GlApi::COMPAT) {
    const GLubyte* list = glGetString(GL_EXTENSIONS);
    std::string all = " " + std::string(list ? reinterpret_cast<const char*>(list) : "") + " ";
    return all.find(" " + name + " ") != std::string::npos;
  }
  GLint count = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  for (GLint i = 0; i < count; i++) {
    const GLubyte* one = glGetStringi(GL_EXTENSIONS, GLuint(i));
    if (one && name == reinterpret_cast<const char*>(one)) return true;
  }
  return false;
}

namespace {
WindowOpener windowOpener = nullptr;

// An EGL context whose llvmpipe draws with `threads` threads, which it reads
// from LP_NUM_THREADS as its display starts; LP_NUM_THREADS is as it was
// again after (unset, for an adaptive context: the process's later
// contexts adapt as this one does).
std::unique_ptr<EglContext> eglWithThreads(const std::string& device, GlApi api, int threads) {
  const char* was = std::getenv("LP_NUM_THREADS");
  const std::string before = was ? was : "";
  const bool set = was != nullptr;
  auto restore = [&] {
    if (set) {
      setenv("LP_NUM_THREADS", before.c_str(), 1);
    } else {
      unsetenv("LP_NUM_THREADS");
    }
  };
  // putenv of a string that lives as long as the process: nothing for the
  // leak check to find.
  static char setting[48];
  std::snprintf(setting, sizeof setting, "LP_NUM_THREADS=%d", threads);
  putenv(setting);
  try {
    std::unique_ptr<EglContext> made = makeEglContext(device, api);
    restore();
    return made;
  } catch (...) {
    restore();
    throw;
  }
}

std::shared_ptr<GlState> acquire(ContextKind kind, const std::string& asked, GlApi api,
                                 bool apiAsked, const std::string& askedBy = "");
}  // namespace

std::shared_ptr<GlState> acquireGl(ContextKind kind, const std::string& asked) {
  if (kind != HEADLESS) return acquire(kind, asked, GlApi::COMPAT, false);
  // GPGPU_GL_API, when set, asks for its API as a caller would.
  const char* chosen = std::getenv("GPGPU_GL_API");
  bool set = chosen && *chosen;
  return acquire(kind, asked, glApiFromEnvironment(), set,
                 set ? "GPGPU_GL_API=" + std::string(chosen) : "");
}

std::shared_ptr<GlState> acquireGl(ContextKind kind, const std::string& asked, GlApi api) {
  return acquire(kind, asked, api, true);
}

namespace {
std::shared_ptr<GlState> acquire(ContextKind kind, const std::string& asked, GlApi api,
                                 bool apiAsked, const std::string& askedBy) {
  // The driver's threads stayed in the parent: a new context would wait for them.
  if (glInherited()) refuseInherited();
  Registry& r = registry();
  if (kind == WINDOW) {
    if (apiAsked) checkWindowApi(api);
    if (auto headless = r.headless.lock()) {
      throw Error(ErrorKind::MISUSE,
                  "a window cannot open in a process whose GL context is already headless");
    }
    if (!r.window) {
      if (!windowOpener) {
        throw Error(ErrorKind::MISSING_FEATURE,
                    "no window can open in this program: the window comes with the original "
                    "API (GpuContext, or enableWindows of classic/window.h); use a headless "
                    "context");
      }
      windowOpener();
    }
    return r.window;
  }
  auto refuseApi = [&](const GlState& living) {
    throw Error(ErrorKind::MISUSE, std::string("a context of ") + glApiTitle(api) +
                                       (askedBy.empty() ? "" : " (" + askedBy + ")") +
                                       " is asked for while the process's " +
                                       (living.kind == WINDOW ? "window" : "headless") +
                                       " context of " + glApiTitle(living.api) +
                                       " lives; a process has one GL context at a time");
  };
  // One GL context per process: a window's context serves headless work too.
  if (r.window) {
    if (apiAsked && api != r.window->api) refuseApi(*r.window);
    return r.window;
  }
  std::string device = asked.empty() ? deviceFromEnvironment() : asked;
  if (auto headless = r.headless.lock()) {
    if (!asked.empty() && asked != headless->device) {
      throw Error(ErrorKind::MISUSE,
                  "a headless context on EGL device '" + asked + "' is asked for while one on '" +
                      (headless->device.empty() ? "the default" : headless->device) +
                      "' lives; a process has one GL context at a time");
    }
    // A context that asks for no API (none given, GPGPU_GL_API unset)
    // shares the living one, as one that asks for no device does.
    if (apiAsked && api != headless->api) refuseApi(*headless);
    // Its thread's, or taken over when that thread has ended.
    headless->checkThread();
    return headless;
  }
  // With no count asked for, the context starts with none (the cheapest to
  // make) and the first array settles the count (GlState::settleThreads).
  const bool adaptive = !std::getenv("LP_NUM_THREADS");
  std::unique_ptr<EglContext> egl =
      adaptive ? eglWithThreads(device, api, 0) : makeEglContext(device, api);
  auto state = std::make_shared<GlState>(HEADLESS, api, std::move(egl));
  state->device = device;
  // Only llvmpipe reads the count; another renderer is never made again.
  if (adaptive && state->glString(GL_RENDERER).rfind("llvmpipe", 0) == 0) {
    state->adaptiveThreads = state->threadsOpen = true;
    Program::record(&state->entries);
  }
  r.headless = state;
  threadWatch().states.push_back(state);
  return state;
}
}  // namespace

void GlState::closeThreads() {
  if (!adaptiveThreads) return;
  adaptiveThreads = threadsOpen = false;
  Program::record(nullptr);
  if (rendererThreads < 0) rendererThreads = 0;
}

void GlState::settleThreads(int width, int height) {
  if (!adaptiveThreads || threadsHeld || (!threadsOpen && liveTextures > 0)) return;
  settleThreadsTo(rendererThreadsFor(width, height));
}

void GlState::settleThreadsTo(int asked) {
  if (!adaptiveThreads) return;
  const int threads = std::min(asked, RENDERER_THREAD_CAP);
  // What the context was made with.
  const int now = rendererThreads < 0 ? 0 : rendererThreads;
  threadsOpen = false;
  if (threads == now) {
    rendererThreads = now;
    return;
  }
  checkThread();
  // Its programs are built again on the new context, and it holds nothing
  // else of GL: no texture lives, and the pool's go now.
  pool.clear();
  readBands.reset();  // its helpers share the old context's objects
  readBandsTried = false;
  egl_.reset();
  egl_ = eglWithThreads(device, api, threads);
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
  }
  quadArray = quadBuffer = 0;
  glDisable(GL_DEPTH_TEST);
  if (api == GlApi::COMPAT) glDisable(GL_ALPHA_TEST);
  glDisable(GL_BLEND);
  Program::rebuildRecorded(entries);
  rendererThreads = threads;
}

void setWindowOpener(WindowOpener open) { windowOpener = open; }

// initWindow's half: the window's context, made current by GLUT.
void adoptWindow(int (*clock)()) {
  if (!registry().window) {
    registry().window = std::make_shared<GlState>(WINDOW, GlApi::COMPAT, nullptr);
    registry().window->windowClock = clock;
  }
}

GlState* livingGlOrNull() {
  Registry& r = registry();
  if (r.window) return r.window.get();
  // Whoever holds the headless context keeps it past this call.
  return r.headless.lock().get();
}

GlState& livingGl() {
  GlState* state = livingGlOrNull();
  if (!state) {
    throw Error(ErrorKind::MISUSE,
                "no GL context exists yet: make a GpuContext (WINDOW or HEADLESS) first");
  }
  return *state;
}

void pinHeadless(std::shared_ptr<GlState> state) {
  Registry& r = registry();
  if (!r.pinned && state->kind == HEADLESS) r.pinned = std::move(state);
}

}  // namespace gpgpu

namespace gpgpu {

int rendererThreadsFor(int width, int height) {
  // Each llvmpipe thread adds a fixed cost to every pass while the work
  // divides among them, and with none (the calling thread draws) a pass
  // has no wake-up to wait for; one thread is slower than none. So a thread
  // for each 10 000 texels, never more threads than tiles or cores, and none
  // where that leaves fewer than two (docs/performance.md has the figures).
  long long texels = static_cast<long long>(width) * height;
  long long tiles = (width + 63LL) / 64 * ((height + 63LL) / 64);
  long long cores = std::max(1u, std::thread::hardware_concurrency());
  long long threads =
      std::min({(texels + 5000) / 10000, tiles, cores, (long long)RENDERER_THREAD_CAP});
  return threads < 2 ? 0 : int(threads);
}

int rendererThreadsFor(const std::vector<std::size_t>& shape) {
  TexelGrid grid = texelGrid(shape);
  const GlState* living = glInherited() ? nullptr : livingGlOrNull();
  int largest = living ? living->maxTextureSize : RENDERER_TEXTURE_CAP;
  if (grid.width > largest || grid.height > largest) {
    throw Error(ErrorKind::RESOURCE,
                "OpenGL cannot make an array of shape " + shapeText(shape) + " (" +
                    std::to_string(grid.width) + "x" + std::to_string(grid.height) +
                    " texels): a side is not between 1 and GL_MAX_TEXTURE_SIZE (" +
                    std::to_string(largest) + ")");
  }
  return rendererThreadsFor(grid.width, grid.height);
}

void requestRendererThreads(int asked) {
  if (asked < 0) {
    throw Error(ErrorKind::MISUSE,
                "llvmpipe's threads are 0 (the calling thread draws) or more, not " +
                    std::to_string(asked));
  }
  // What llvmpipe would draw with: asking for more gives no more.
  int threads = std::min(asked, RENDERER_THREAD_CAP);
  GlState* living = livingGlOrNull();
  if (living && !glInherited()) {
    // An adaptive context takes the count while nothing but programs
    // lives on it, and keeps one asked for from then on.
    if (living->adaptiveThreads && (living->threadsOpen || living->liveTextures == 0)) {
      living->settleThreadsTo(threads);
    }
    if (living->rendererThreads == threads) {
      living->closeThreads();
      return;
    }
    std::string now = living->rendererThreads < 0
                          ? "llvmpipe's own count of threads (one a core)"
                          : std::to_string(living->rendererThreads) + " threads";
    throw Error(ErrorKind::MISUSE, std::to_string(asked) +
                                       " renderer threads are asked for while the process's GL "
                                       "context lives with " +
                                       now + "; the count is set when a GL context is made");
  }
  // putenv of a string that lives as long as the process, not setenv's
  // copy on the heap: nothing for the leak check to find.
  static char setting[48];
  std::snprintf(setting, sizeof setting, "LP_NUM_THREADS=%d", threads);
  putenv(setting);
}

void requestAdaptiveRendererThreads() {
  const GlState* living = livingGlOrNull();
  if (living && !glInherited()) {
    if (living->adaptiveThreads) return;
    std::string now = living->rendererThreads < 0
                          ? "llvmpipe's own count of threads (one a core)"
                          : std::to_string(living->rendererThreads) + " threads";
    throw Error(ErrorKind::MISUSE,
                "adaptive renderer threads are asked for while the process's GL context lives "
                "with " +
                    now + "; the count is set when a GL context is made");
  }
  unsetenv("LP_NUM_THREADS");
}

namespace {
const char* glText(GLenum name) {
  const GLubyte* text = glGetString(name);
  return text ? reinterpret_cast<const char*>(text) : "(unknown)";
}

}  // namespace

void requireGl(const GlState& gl, bool present, const char* what) {
  if (present && gl.glewStatus == GLEW_OK) return;
  std::string found =
      std::string("; found OpenGL ") + glText(GL_VERSION) + " on " + glText(GL_RENDERER);
  if (gl.glewStatus != GLEW_OK) {
    throw Error(ErrorKind::MISSING_FEATURE,
                       std::string("GLEW could not load the OpenGL entry points (") +
                           reinterpret_cast<const char*>(glewGetErrorString(gl.glewStatus)) + ")" +
                           found);
  }
  throw Error(ErrorKind::MISSING_FEATURE, std::string(what) + " is missing" + found);
}

}  // namespace gpgpu
