#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../rules/dialect.h"

// A GL context with no window and no X server, through EGL: desktop OpenGL,
// compatibility profile, so kernels run exactly as in the window's context.

// True while a headless GL context lives in this process.
extern bool headlessInitialized;

namespace gpgpu {

// One EGL display and context, destroyed (and the display terminated) with it.
struct EglContext {
  void* display = nullptr;
  void* context = nullptr;
  void* config = nullptr;  // what it was made with, for contexts that share its objects
  GlApi api = GlApi::COMPAT;
  bool ownsDisplay = true;  // a sharing context leaves the display to the first one
  EglContext() = default;
  EglContext(const EglContext&) = delete;
  EglContext& operator=(const EglContext&) = delete;
  ~EglContext();
  // Makes the context current on the calling thread, or leaves no context
  // current there; false when EGL refuses.
  bool makeCurrent();
  void release();
};

// Another context of `first`'s display and API sharing its objects
// (textures, buffers), not current anywhere: for threads of the toolkit's
// own. Throws Error (MISSING_FEATURE) when EGL refuses it. Its destruction
// leaves the display and `first` alone; release it on its thread before.
std::unique_ptr<EglContext> makeSharingEglContext(const EglContext& first);

// Makes a desktop OpenGL context through EGL and makes it current, on the
// platform `device` chooses (as GPGPU_EGL_DEVICE: an index, "surfaceless",
// or empty for every device in order, then surfaceless); throws Error
// (MISSING_FEATURE) naming every platform tried and why each failed.
std::unique_ptr<EglContext> makeEglContext(const std::string& device, GlApi api = GlApi::COMPAT);

// The device GPGPU_EGL_DEVICE asks for, or an empty text.
std::string deviceFromEnvironment();

// The EGL devices this machine enumerates, in GPGPU_EGL_DEVICE's order: for
// each, the device's extension list (which names its driver), possibly empty.
std::vector<std::string> eglDevices();

}  // namespace gpgpu
