/*
 * Opens libEGL at run time and makes the headless GL contexts of the process, either on a display
 * of their own or sharing the objects of a context that already exists. A new context goes through
 * the function table loaded on first use, then the choice of an EGL device or the surfaceless
 * platform, then the making of a context on that display. Each failed step passes back a sentence,
 * and an empty string means success; the sentences are joined into one Error only when no context
 * can be had. The context is left current on the calling thread, while a sharing one must be made
 * current by its caller.
 */
#include "gl/egl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glew.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl/context.h"
#include "gl/fork.h"
#include "rules/error.h"

bool headlessInitialized = false;

namespace gpgpu {
namespace {

// libEGL is opened at run time, so that programs which only open a window
// need no EGL on the machine, and a machine without it gets a clear line.
struct Egl {
  // loadEgl looks up these ten by name in the library and gives up if one is absent.
  PFNEGLGETPROCADDRESSPROC getProcAddress;
  PFNEGLQUERYSTRINGPROC queryString;
  PFNEGLGETERRORPROC getError;
  PFNEGLINITIALIZEPROC initialize;
  PFNEGLTERMINATEPROC terminate;
  PFNEGLBINDAPIPROC bindApi;
  PFNEGLCHOOSECONFIGPROC chooseConfig;
  PFNEGLCREATECONTEXTPROC createContext;
  PFNEGLDESTROYCONTEXTPROC destroyContext;
  PFNEGLMAKECURRENTPROC makeCurrent;
  // Extension functions, null until loadEgl finds their extension. The first is required, as every
  // display here comes from it; without the second no device can be listed, which leaves the
  // surfaceless platform.
  PFNEGLGETPLATFORMDISPLAYEXTPROC getPlatformDisplay = nullptr;
  PFNEGLQUERYDEVICESEXTPROC queryDevices = nullptr;
};

// EGL's error codes in the form its headers list them: 12289 becomes 0x3001. The buffer holds the
// longest result, 0x and eight digits.
std::string hex(EGLint error) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", unsigned(error));
  return text;
}

// The spaces put around both list and name make only a whole entry match: EGL_KHR_create_context
// is not found in a list holding just EGL_KHR_create_context_no_error. A null list, which EGL
// gives when the query fails, counts as empty.
bool hasExtension(const char* list, const std::string& name) {
  std::string all = std::string(" ") + (list ? list : "") + " ";
  return all.find(" " + name + " ") != std::string::npos;
}

// Returns an empty string on success, otherwise the reason. The library is not closed after a
// success, since the table points into it.
std::string loadEgl(Egl& egl) {
  void* library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_GLOBAL);
  if (!library)
    return "EGL is missing (libEGL.so.1 cannot be loaded: install libegl1 and a driver such as "
           "libegl-mesa0)";
  // Takes the pointer's type from the field it fills, so each lookup needs only a field and a
  // name. The false it returns for an absent symbol ends the chain of tests below.
  auto symbol = [&](auto& pointer, const char* name) {
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(library, name));
    return pointer != nullptr;
  };
  if (!symbol(egl.getProcAddress, "eglGetProcAddress") ||
      !symbol(egl.queryString, "eglQueryString") || !symbol(egl.getError, "eglGetError") ||
      !symbol(egl.initialize, "eglInitialize") || !symbol(egl.terminate, "eglTerminate") ||
      !symbol(egl.bindApi, "eglBindAPI") || !symbol(egl.chooseConfig, "eglChooseConfig") ||
      !symbol(egl.createContext, "eglCreateContext") ||
      !symbol(egl.destroyContext, "eglDestroyContext") ||
      !symbol(egl.makeCurrent, "eglMakeCurrent")) {
    return "libEGL.so.1 lacks the EGL 1.4 entry points";
  }
  // With no display, EGL lists its client extensions, and this needs no eglInitialize. The list is
  // checked before each eglGetProcAddress because that call may return a non-null pointer for a
  // function the implementation does not support.
  const char* client = egl.queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (hasExtension(client, "EGL_EXT_platform_base")) {
    egl.getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        egl.getProcAddress("eglGetPlatformDisplayEXT"));
  }
  if (hasExtension(client, "EGL_EXT_device_enumeration")) {
    egl.queryDevices =
        reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(egl.getProcAddress("eglQueryDevicesEXT"));
  }
  if (!egl.getPlatformDisplay) {
    return "EGL has no platform displays (EGL_EXT_platform_base is missing)";
  }
  return "";
}

// What a context of `api` is asked for with.
std::vector<EGLint> contextAttributes(GlApi api, bool created) {
  std::vector<EGLint> attributes;
  // Without EGL_KHR_create_context the profile attributes are unknown to EGL, so a compatibility
  // context is then asked for with an empty list, just EGL_NONE. The other two APIs cannot be
  // named without the extension, and makeContext refuses them before it gets here.
  if (api == GlApi::COMPAT && created) {
    attributes = {EGL_CONTEXT_OPENGL_PROFILE_MASK_KHR,
                  EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT_KHR};
  } else if (api == GlApi::CORE) {
    attributes = {EGL_CONTEXT_MAJOR_VERSION_KHR,       3,
                  EGL_CONTEXT_MINOR_VERSION_KHR,       3,
                  EGL_CONTEXT_OPENGL_PROFILE_MASK_KHR, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT_KHR};
  } else if (api == GlApi::GLES) {
    attributes = {EGL_CONTEXT_MAJOR_VERSION_KHR, 3};
  }
  attributes.push_back(EGL_NONE);
  return attributes;
}

// A context of `api`, current with no surface: the kernels draw only into
// framebuffer objects. Desktop OpenGL's compatibility profile, its core
// profile from 3.3, or OpenGL ES from 3.0.
std::string makeContext(Egl& egl, EGLDisplay display, EglContext& made, GlApi api) {
  EGLint major = 0, minor = 0;
  if (display == EGL_NO_DISPLAY) return "no display (" + hex(egl.getError()) + ")";
  if (!egl.initialize(display, &major, &minor)) {
    return "eglInitialize failed (" + hex(egl.getError()) + ")";
  }
  const char* extensions = egl.queryString(display, EGL_EXTENSIONS);
  std::string failure;
  const bool es = api == GlApi::GLES;
  const bool created = hasExtension(extensions, "EGL_KHR_create_context");
  // The bound API is state of the calling thread, and eglCreateContext makes a context of
  // whichever is bound, so this comes before it.
  if (!egl.bindApi(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API)) {
    failure = es ? "it offers no OpenGL ES (eglBindAPI(EGL_OPENGL_ES_API) failed)"
                 : "it offers no desktop OpenGL (eglBindAPI(EGL_OPENGL_API) failed)";
  } else if (api != GlApi::COMPAT && !created) {
    failure = std::string("it cannot ask for ") + glApiTitle(api) + " (EGL_KHR_create_context)";
  } else if (!hasExtension(extensions, "EGL_KHR_surfaceless_context")) {
    failure = "it cannot make a context current without a surface (EGL_KHR_surfaceless_context)";
  } else {
    // With EGL_KHR_no_config_context this stays EGL_NO_CONFIG_KHR and no config is looked up.
    // Otherwise the first config that can render the API is taken; a successful call that matches
    // nothing still counts as failure, hence the test of count.
    EGLConfig config = EGL_NO_CONFIG_KHR;
    EGLint count = 0;
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, es ? EGL_OPENGL_ES3_BIT_KHR : EGL_OPENGL_BIT,
                             EGL_NONE};
    if (!hasExtension(extensions, "EGL_KHR_no_config_context") &&
        (!egl.chooseConfig(display, wanted, &config, 1, &count) || count < 1)) {
      failure = std::string("it has no config for ") + glApiTitle(api);
    } else {
      std::vector<EGLint> attributes = contextAttributes(api, created);
      EGLContext context = egl.createContext(display, config, EGL_NO_CONTEXT, attributes.data());
      if (context == EGL_NO_CONTEXT) {
        failure = std::string("it cannot make a context of ") + glApiTitle(api) + " (" +
                  hex(egl.getError()) + ")";
      } else if (!egl.makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        failure = "its context cannot be made current (" + hex(egl.getError()) + ")";
      } else {
        // Filled in only once the context is current, so a failed attempt leaves the caller's
        // object as it was for the next one. The display stays initialized, and the object's
        // destructor terminates it.
        made.display = display;
        made.context = context;
        made.config = config;
        made.api = api;
        return "";
      }
      // The error code is already in the failure text: eglGetError tells of the latest call only,
      // so it has to be read before this one.
      egl.destroyContext(display, context);
    }
  }
  // Every failure after eglInitialize ends here, so a display that gave no context is not left
  // initialized.
  egl.terminate(display);
  return failure;
}

// Loaded once and kept: later contexts of the process reuse the table.
Egl* loadedEgl(std::string& failure) {
  // Initialized once, even if several threads arrive together. A failure is kept as well: later
  // calls return null with the same reason and do not try the library again.
  static Egl egl;
  static std::string why = loadEgl(egl);
  failure = why;
  return why.empty() ? &egl : nullptr;
}

// Being noreturn lets callers use their table pointer after the check, and lets chooseAndMake end
// without a return.
[[noreturn]] void noHeadless(const std::string& why, GlApi api = GlApi::COMPAT) {
  throw Error(ErrorKind::MISSING_FEATURE, std::string("no headless ") +
                                              (api == GlApi::COMPAT ? "OpenGL" : glApiTitle(api)) +
                                              ": " + why);
}

// GPGPU_EGL_DEVICE=N takes EGL device N only, =surfaceless Mesa's
// surfaceless platform only; unset, every device in order, then surfaceless,
// the first that gives a context.
std::unique_ptr<EglContext> chooseAndMake(Egl& egl, const std::string& wanted, GlApi api) {
  std::vector<EGLDeviceEXT> devices;
  if (egl.queryDevices && wanted != "surfaceless") {
    EGLint count = 0;
    // The first call asks only for the number of devices, the second fills the list. The second
    // may write a smaller count, so the list is cut to it.
    if (egl.queryDevices(0, nullptr, &count) && count > 0) {
      devices.resize(std::size_t(count));
      egl.queryDevices(count, devices.data(), &count);
      devices.resize(std::size_t(count));
    }
  }
  auto made = std::make_unique<EglContext>();
  std::vector<std::string> tries;
  // Tries one display and keeps the reason if it fails, so that the final error can list every
  // attempt in order.
  auto attempt = [&](const std::string& what, EGLenum platform, void* native) {
    std::string why =
        makeContext(egl, egl.getPlatformDisplay(platform, native, nullptr), *made, api);
    if (why.empty()) return true;
    tries.push_back(what + ": " + why);
    return false;
  };
  if (!wanted.empty() && wanted != "surfaceless") {
    char* end = nullptr;
    long index = std::strtol(wanted.c_str(), &end, 10);
    // Digits only, so a sign or a space is refused before the index is used. A number too large
    // for long comes back from strtol as the largest long and fails the range test. With two
    // devices, 0 and 1 pass and 2 is refused.
    if (wanted.find_first_not_of("0123456789") != std::string::npos || *end ||
        index >= long(devices.size())) {
      // The environment is read here only to word the refusal: a value equal to GPGPU_EGL_DEVICE's
      // is reported under that name. The choice itself rests on the argument.
      noHeadless((wanted == deviceFromEnvironment() ? "GPGPU_EGL_DEVICE='" : "the EGL device '") +
                     wanted + "' is not 'surfaceless' or the index of one of this machine's " +
                     std::to_string(devices.size()) + " EGL devices",
                 api);
    }
    if (attempt("EGL device " + wanted, EGL_PLATFORM_DEVICE_EXT, devices[std::size_t(index)])) {
      return made;
    }
  } else {
    for (std::size_t i = 0; i < devices.size(); i++) {
      if (attempt("EGL device " + std::to_string(i), EGL_PLATFORM_DEVICE_EXT, devices[i])) {
        return made;
      }
    }
    if (hasExtension(egl.queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS),
                     "EGL_MESA_platform_surfaceless")) {
      if (attempt("the surfaceless platform", EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY)) {
        return made;
      }
    } else {
      tries.push_back("no surfaceless platform (EGL_MESA_platform_surfaceless)");
    }
  }
  if (tries.empty()) tries.push_back("EGL offers no device and no surfaceless platform");
  std::string why;
  for (std::size_t i = 0; i < tries.size(); i++) why += (i ? "; " : "") + tries[i];
  noHeadless(why, api);
}

}  // namespace

std::unique_ptr<EglContext> makeEglContext(const std::string& device, GlApi api) {
  std::string failure;
  Egl* egl = loadedEgl(failure);
  if (!egl) noHeadless(failure, api);
  return chooseAndMake(*egl, device, api);
}

// The new context uses the first one's display, config and API. It is not made current here, and
// the calling thread keeps the first one's API bound.
std::unique_ptr<EglContext> makeSharingEglContext(const EglContext& first) {
  std::string failure;
  Egl* egl = loadedEgl(failure);
  if (!egl || !first.display) noHeadless(failure.empty() ? "no EGL display" : failure, first.api);
  const bool es = first.api == GlApi::GLES;
  // The API is the calling thread's to bind: this one may not have made the first context.
  egl->bindApi(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API);
  const bool created =
      hasExtension(egl->queryString(first.display, EGL_EXTENSIONS), "EGL_KHR_create_context");
  std::vector<EGLint> attributes = contextAttributes(first.api, created);
  EGLContext context =
      egl->createContext(first.display, first.config, first.context, attributes.data());
  if (context == EGL_NO_CONTEXT) {
    noHeadless("no context sharing the first one's objects (" + hex(egl->getError()) + ")",
               first.api);
  }
  auto made = std::make_unique<EglContext>();
  made->display = first.display;
  made->context = context;
  made->config = first.config;
  made->api = first.api;
  // Keeps the destructor from terminating a display that the first context still uses.
  made->ownsDisplay = false;
  return made;
}

// A context that owns its display is released first, since EGL puts off destroying one that is
// current, and the display is terminated last. One that shares the display destroys only itself.
// Where glInherited() holds, EGL is not called at all.
EglContext::~EglContext() {
  std::string failure;
  Egl* egl = loadedEgl(failure);
  if (!egl || !display || glInherited()) return;
  if (!ownsDisplay) {
    egl->destroyContext(display, context);
    return;
  }
  egl->makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  egl->destroyContext(display, context);
  egl->terminate(display);
}

// Binds the API first because each thread has its own binding, and this may be a thread that has
// not used the context before. Failure is returned as false, not thrown.
bool EglContext::makeCurrent() {
  std::string failure;
  Egl* egl = loadedEgl(failure);
  if (egl && display) egl->bindApi(api == GlApi::GLES ? EGL_OPENGL_ES_API : EGL_OPENGL_API);
  return egl && display &&
         egl->makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
}

// Acts on the calling thread's current context, so it has to run on the thread that holds this
// one. The context itself lives on and can be made current elsewhere.
void EglContext::release() {
  std::string failure;
  Egl* egl = loadedEgl(failure);
  if (egl && display) egl->makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

// An unset variable and one set to nothing both give an empty string, which chooseAndMake takes as
// no preference.
std::string deviceFromEnvironment() {
  const char* choice = std::getenv("GPGPU_EGL_DEVICE");
  return choice ? choice : "";
}

// One entry for each device in EGL's order, so a position in the result is the index chooseAndMake
// accepts. The list is empty without EGL, without device enumeration or without devices.
std::vector<std::string> eglDevices() {
  std::string failure;
  Egl* egl = loadedEgl(failure);
  std::vector<std::string> names;
  if (!egl || !egl->queryDevices) return names;
  EGLint count = 0;
  if (!egl->queryDevices(0, nullptr, &count) || count <= 0) return names;
  std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
  egl->queryDevices(count, devices.data(), &count);
  auto queryDeviceString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      egl->getProcAddress("eglQueryDeviceStringEXT"));
  for (EGLint i = 0; i < count; i++) {
    const char* extensions =
        queryDeviceString ? queryDeviceString(devices[std::size_t(i)], EGL_EXTENSIONS) : nullptr;
    // A device whose extensions cannot be read still gets an entry, an empty one, so that the
    // later ones keep their index.
    names.push_back(extensions ? extensions : "");
  }
  return names;
}

}  // namespace gpgpu
