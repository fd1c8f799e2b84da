// The headless context of the browser's build: a WebGL 2 context on a
// canvas of its own that no page shows, in place of gl/egl.cpp's EGL. WebGL
// 2 is OpenGL ES 3.0, so only the GLES API is offered; the library's
// feature checks (GlState) then refuse what WebGL 2 lacks, as on any ES 3.0.
#include <GL/glew.h>
#include <emscripten/emscripten.h>
#include <emscripten/html5.h>

#include <string>
#include <vector>

#include "gl/egl.h"
#include "gl/transfer.h"
#include "rules/error.h"

bool headlessInitialized = false;

namespace gpgpu {
namespace {

// The canvas the contexts draw on: an OffscreenCanvas where the browser has
// one, else a canvas element left out of the page. Registered under the
// selector the context is then made on.
// clang-format off
EM_JS(int, gpgpuMakeCanvas, (), {
  var canvas = typeof OffscreenCanvas != "undefined" ? new OffscreenCanvas(1, 1)
             : typeof document != "undefined" ? document.createElement("canvas") : null;
  if (!canvas) return 0;
  specialHTMLTargets["#gpgpu-canvas"] = canvas;
  return 1;
});

// glColorMaski is OpenGL ES 3.2's, and WebGL 2's only through the extension
// OES_draw_buffers_indexed; 0 where the context lacks it.
EM_JS(int, gpgpuColorMaski, (int index, int r, int g, int b, int a), {
  var gl = GL.currentContext && GL.currentContext.GLctx;
  var indexed = gl && gl.getExtension("OES_draw_buffers_indexed");
  if (!indexed) return 0;
  indexed.colorMaskiOES(index, !!r, !!g, !!b, !!a);
  return 1;
});

// A block of texels read into the heap at `out` in the channels of the
// read framebuffer's target, where the context's own read format for it
// is those channels of the element (1 for floats, else bytes); 0 where it
// is not. A WebGL context reads either through a pixel-pack buffer or
// straight into memory, whichever its first read of a megabyte or more
// found faster (timed once the passes before it are done and the buffer
// is made); both give the same bits. RGB reads take the RGBA path: read
// straight as RGB, ANGLE on Mesa gave wrong bytes and spoiled the work after.
EM_JS(int, gpgpuReadTexels, (int x, int y, int width, int height, int channels, int floats,
                             void* out), {
  var gl = GL.currentContext && GL.currentContext.GLctx;
  if (!gl) return 0;
  var format = gl.getParameter(gl.IMPLEMENTATION_COLOR_READ_FORMAT);
  var type = gl.getParameter(gl.IMPLEMENTATION_COLOR_READ_TYPE);
  if (type != (floats ? gl.FLOAT : gl.UNSIGNED_BYTE) ||
      format != [0, gl.RED, gl.RG, 0, gl.RGBA][channels]) {
    return 0;
  }
  var values = width * height * channels;
  var view = floats ? new Float32Array(HEAPU8.buffer, out, values)
                    : new Uint8Array(HEAPU8.buffer, out, values);
  var read = gl.gpgpuRead || (gl.gpgpuRead = {buffer: null, size: 0, packed: null});
  function straight() { gl.readPixels(x, y, width, height, format, type, view); }
  function packed(only) {
    var bound = gl.getParameter(gl.PIXEL_PACK_BUFFER_BINDING);
    if (!read.buffer) read.buffer = gl.createBuffer();
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, read.buffer);
    if (read.size < view.byteLength) {
      gl.bufferData(gl.PIXEL_PACK_BUFFER, view.byteLength, gl.STREAM_READ);
      read.size = view.byteLength;
    }
    if (!only) {
      gl.readPixels(x, y, width, height, format, type, 0);
      gl.getBufferSubData(gl.PIXEL_PACK_BUFFER, 0, view);
    }
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, bound);
  }
  if (read.packed === null && view.byteLength >= 1 << 20) {
    packed(true);
    gl.finish();
    var start = performance.now();
    straight();
    var middle = performance.now();
    packed();
    read.packed = performance.now() - middle < middle - start;
  } else if (read.packed) {
    packed();
  } else {
    straight();
  }
  return 1;
});
// clang-format on

[[noreturn]] void noWebGl(const std::string& why, GlApi api) {
  throw Error(ErrorKind::MISSING_FEATURE, std::string("no headless ") +
                                              (api == GlApi::COMPAT ? "OpenGL" : glApiTitle(api)) +
                                              ": " + why);
}

}  // namespace

std::unique_ptr<EglContext> makeEglContext(const std::string& device, GlApi api) {
  if (api != GlApi::GLES) {
    noWebGl("the browser gives WebGL 2, which is OpenGL ES 3: ask for the API gles", api);
  }
  if (!device.empty()) {
    noWebGl("the browser has no EGL devices to choose from ('" + device + "' was asked for)", api);
  }
  if (!gpgpuMakeCanvas()) noWebGl("this JavaScript environment has no canvas", api);
  EmscriptenWebGLContextAttributes attributes;
  emscripten_webgl_init_context_attributes(&attributes);
  attributes.majorVersion = 2;
  attributes.minorVersion = 0;
  attributes.alpha = true;
  attributes.depth = false;
  attributes.stencil = false;
  attributes.antialias = false;
  attributes.premultipliedAlpha = false;
  attributes.preserveDrawingBuffer = false;
  attributes.enableExtensionsByDefault = true;
  EMSCRIPTEN_WEBGL_CONTEXT_HANDLE handle =
      emscripten_webgl_create_context("#gpgpu-canvas", &attributes);
  if (handle <= 0) noWebGl("the browser refuses a WebGL 2 context", api);
  if (emscripten_webgl_make_context_current(handle) != EMSCRIPTEN_RESULT_SUCCESS) {
    emscripten_webgl_destroy_context(handle);
    noWebGl("its WebGL 2 context cannot be made current", api);
  }
  auto made = std::make_unique<EglContext>();
  made->context = reinterpret_cast<void*>(handle);
  made->display = made->context;
  return made;
}

EglContext::~EglContext() {
  if (context) emscripten_webgl_destroy_context(EMSCRIPTEN_WEBGL_CONTEXT_HANDLE(context));
}

bool EglContext::makeCurrent() {
  return context && emscripten_webgl_make_context_current(
                        EMSCRIPTEN_WEBGL_CONTEXT_HANDLE(context)) == EMSCRIPTEN_RESULT_SUCCESS;
}

void EglContext::release() { emscripten_webgl_make_context_current(0); }

bool readWebTexels(int x, int y, int width, int height, int channels, Element element, void* out) {
  if (element != Element::FLOAT32 && element != Element::UINT8) return false;
  return gpgpuReadTexels(x, y, width, height, channels, element == Element::FLOAT32, out) != 0;
}

std::string deviceFromEnvironment() { return ""; }

std::vector<std::string> eglDevices() { return {}; }

// A page's WebGL 2 contexts share no objects, so read-backs stay on the one
// context (the plain path takes over from this refusal).
std::unique_ptr<EglContext> makeSharingEglContext(const EglContext&) {
  throw Error(ErrorKind::MISSING_FEATURE, "WebGL 2 contexts share no objects");
}

}  // namespace gpgpu

// The one entry point of OpenGL ES 3.2 the library calls (for an RGB output
// stored as RGBA among several): WebGL 2 has it only through an extension,
// and without it such a pass is refused rather than writing the alpha.
extern "C" void glColorMaski(GLuint index, GLboolean r, GLboolean g, GLboolean b, GLboolean a) {
  if (gpgpu::gpgpuColorMaski(int(index), r, g, b, a)) return;
  throw gpgpu::Error(
      gpgpu::ErrorKind::MISSING_FEATURE,
      "a pass into a three-channel float array needs OES_draw_buffers_indexed (WebGL "
      "2 stores such an array as four channels and keeps the fourth), which this "
      "browser lacks");
}
