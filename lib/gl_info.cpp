#include <algorithm>

#include "lib/kernel.h"

namespace gpgpu {

int loopCap(Context& context) {
  GlState& state = context.gl();
  if (state.loopCap > 0) return state.loopCap;
  Context own(context.glShared());  // out of the caller's kernels' sight
  // The probe's array is not the work an adaptive context's threads are for.
  struct Held {
    GlState& s;
    explicit Held(GlState& s) : s(s) { s.threadsHeld++; }
    ~Held() { s.threadsHeld--; }
  } held(state);
  Array count(&own, "count", 1, 1, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  KernelOptions options;
  options.parameters = {{"probe", ParamType::INT}};
  // The bound is a uniform, so no compiler can fold the loop away.
  Kernel loop(own,
              " float n = 0.0;\n for (int i = 0; i < probe; i++) n += 1.0;\n"
              " gl_FragColor = vec4(n);\n",
              {}, options);
  loop.run(count, {}, {{"probe", Value(LOOP_PROBE)}});
  float result[4];
  count.read(result, 1, 1, 0, 0);
  state.loopCap = std::max(1, int(std::min(result[0], float(LOOP_PROBE))));
  return state.loopCap;
}

// The vertex shader of the newer dialects: the quad's corners come from a
GlInfo glInfo(Context& context) {
  GlState& state = context.gl();
  state.checkThread();
  GlInfo info;
  info.api = glApiName(state.api);
  info.version = state.glString(GL_VERSION);
  info.renderer = state.glString(GL_RENDERER);
  info.glslVersion = state.glString(GL_SHADING_LANGUAGE_VERSION);
  info.maxTextureSize = state.maxTextureSize;
  info.textureUnits = state.fragmentUnits;
  info.drawBuffers = state.maxDrawBuffers;
  info.loopCap = loopCap(context);
  if (state.floatTargets) info.renderFormats.push_back("float32");
  if (state.halfTargets) info.renderFormats.push_back("float16");
  info.zeroEdges = state.borderClamp;
  return info;
}

std::string GlInfo::text() const {
  std::string formats;
  for (const std::string& f : renderFormats) formats += (formats.empty() ? "" : ", ") + f;
  return "api: " + api + "\nGL_VERSION: " + version + "\nGL_RENDERER: " + renderer +
         "\nGL_SHADING_LANGUAGE_VERSION: " + glslVersion +
         "\nmax texture size: " + std::to_string(maxTextureSize) +
         "\ntexture units: " + std::to_string(textureUnits) +
         "\ndraw buffers: " + std::to_string(drawBuffers) +
         "\nloop cap: " + (loopCap >= LOOP_PROBE ? "none below " : "") + std::to_string(loopCap) +
         "\nrender formats: " + (formats.empty() ? "none" : formats) +
         "\nzero edges: " + (zeroEdges ? "yes" : "no (no GL_CLAMP_TO_BORDER)") + "\n";
}

}  // namespace gpgpu
