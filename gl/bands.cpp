#include "gl/bands.h"

#include <GL/glew.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gl/context.h"
#include "gl/egl.h"
#include "gl/fork.h"
#include "gl/transfer.h"
#include "rules/error.h"

namespace gpgpu {

// One helper: its context, its thread, and the band it is given.
struct ReadBands::Helper {
  std::unique_ptr<EglContext> egl;
  GlEntries entries;
  GlApi api = GlApi::COMPAT;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  // The band to read, set by the context's thread while `given`.
  unsigned texture = 0;
  int width = 0, y = 0, rows = 0, channels = 0;
  Element element = Element::FLOAT32;
  void* out = nullptr;
  bool given = false, stop = false;
  bool started = false, current = false;  // the thread's start, and whether EGL made it current
  bool ok = true;                         // the last band's read

  void run();
  void readBand();
};

void ReadBands::Helper::readBand() {
  GLuint target = 0;
  entries.genFramebuffers(1, &target);
  entries.bindFramebuffer(GL_FRAMEBUFFER, target);
  entries.framebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
  }
  ok = entries.checkFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (ok) {
    readBoundTexels(api, 0, y, width, rows, channels, element, out);
    ok = glGetError() == GL_NO_ERROR;
  }
  // A framebuffer of this context would keep a texture the first one
  // deletes alive: none outlives its band.
  entries.bindFramebuffer(GL_FRAMEBUFFER, 0);
  entries.deleteFramebuffers(1, &target);
}

void ReadBands::Helper::run() {
  bool made = egl->makeCurrent();
  {
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
    current = made;
  }
  changed.notify_all();
  if (!made) return;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return given || stop; });
    if (stop) break;
    lock.unlock();
    readBand();
    lock.lock();
    given = false;
    changed.notify_all();
  }
  lock.unlock();
  egl->release();
}

ReadBands::ReadBands(GlState& gl, int count) : gl_(&gl) {
  const EglContext* first = gl.eglContext();
  if (!first) {
    throw Error(ErrorKind::MISSING_FEATURE, "a window's GL context reads on its own thread only");
  }
  try {
    for (int i = 0; i < count; i++) {
      auto helper = std::make_unique<Helper>();
      helper->egl = makeSharingEglContext(*first);
      helper->entries = gl.entries;
      helper->api = gl.api;
      Helper& h = *helper;
      helpers_.push_back(std::move(helper));
      h.thread = std::thread([&h] { h.run(); });
      std::unique_lock<std::mutex> lock(h.mutex);
      h.changed.wait(lock, [&] { return h.started; });
      if (!h.current) {
        throw Error(ErrorKind::MISSING_FEATURE,
                    "a context sharing the first one's objects cannot be made current");
      }
    }
  } catch (...) {
    stop();
    throw;
  }
}

ReadBands::~ReadBands() { stop(); }

void ReadBands::stop() noexcept {
  if (glInherited()) {
    // A child made by fork has none of the helpers' threads to end or
    // join, and its GL objects are the parent's: they are left as they are.
    for (auto& helper : helpers_) helper.release();
    helpers_.clear();
    return;
  }
  for (auto& helper : helpers_) {
    if (helper->thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(helper->mutex);
        helper->stop = true;
      }
      helper->changed.notify_all();
      helper->thread.join();
    }
  }
  helpers_.clear();  // the contexts, released by their threads
}

bool ReadBands::read(const Texture& texture, int y, int rows, int channels, Element element,
                     void* out) {
  if (rows <= 0) return true;
  // Each helper's context sees the texture once the passes that write it
  // are done, not merely queued in this one (the toolkit's one wait, which
  // holds on zink too).
  gl_->entries.finish();
  const std::size_t rowBytes =
      std::size_t(texture.width) * std::size_t(channels) * elementBytes(element);
  const int bands = std::min(count(), rows);
  int from = y;
  for (int i = 0; i < bands; i++) {
    Helper& h = *helpers_[std::size_t(i)];
    const int share = rows / bands + (i < rows % bands ? 1 : 0);
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.texture = texture.id;
      h.width = texture.width;
      h.y = from;
      h.rows = share;
      h.channels = channels;
      h.element = element;
      h.out = static_cast<unsigned char*>(out) + std::size_t(from - y) * rowBytes;
      h.given = true;
    }
    h.changed.notify_all();
    from += share;
  }
  bool ok = true;
  for (int i = 0; i < bands; i++) {
    Helper& h = *helpers_[std::size_t(i)];
    std::unique_lock<std::mutex> lock(h.mutex);
    h.changed.wait(lock, [&] { return !h.given; });
    ok = ok && h.ok;
  }
  return ok;
}

int readBandCount(const GlState& gl) {
  const int cores =
      gl.rendererThreads >= 0 ? gl.rendererThreads : int(std::thread::hardware_concurrency());
  return std::min(cores / 2, 8);
}

ReadBands* readBandsOf(GlState& gl) {
  if (gl.readBandsTried) return gl.readBands.get();
  gl.readBandsTried = true;
  const int count = readBandCount(gl);
  if (gl.kind != HEADLESS || glInherited() || count < 2) return nullptr;
  try {
    gl.readBands = std::make_unique<ReadBands>(gl, count);
  } catch (const Error&) {
    gl.readBands.reset();
  }
  return gl.readBands.get();
}

}  // namespace gpgpu
