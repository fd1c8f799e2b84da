#include "gpu/kernel.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "glsl/dialect.h"
#include "glsl/fork.h"
#include "glsl/lexer.h"
#include "glsl/text.h"
#include "gpu/calls.h"
#include "gpu/timing.h"
#include "gpu/transfer.h"
#include "window/gl_entry.h"
#include "window/window.h"

#define VARYING_LINE "varying vec2 location;/* onscreen location */\n"

const char* const VERTEX_SOURCE =
    VARYING_LINE " void main(void) { location=vec2(gl_MultiTexCoord0); gl_Position=gl_Vertex; }\n";

namespace gpgpu {
namespace {

const char* const MAIN_OPEN = "\nvoid main(void) {\n";
// The uniform array saying which outputs are float16.
const char* const HALF_OUTPUTS = "gpgpuHalf";

[[noreturn]] void misuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

// How main starts: every output zeroed, so a texel the body leaves unwritten
// (an untaken branch, a loop cut short) reads 0 and not whatever the
// renderer had in its registers. gl_FragColor and gl_FragData cannot both
// be written in one shader, so it is one or the other.
enum class Start { COLOR, DATA, NONE };

struct Composition {
  const std::vector<std::string>& names;
  const std::string& prelude;
  const std::string& body;
  const std::vector<Parameter>* parameters;  // null: the plain frame, with no extras
  const std::vector<std::string>* outputs;
  Start start;
  int drawBuffers;
  GlApi api;
  bool roundHalf = false;  // the outputs may be float16: round them after the body
};

// A float16 output holds NumPy's astype(np.float16) of what the body wrote:
// rounded to nearest even, past the largest half (65504) to infinity. GL
// leaves the conversion to the driver, and Mesa's truncates toward zero and
// saturates at 65504, which makes iterated float16 state decay; so the value
// is first rounded here to the float16 it should be, which any conversion
// then stores exactly. GLSL 1.10 has no bit operations, so the rounding is
// arithmetic with powers of two written out (exp2 need not be exact): q is
// the value scaled by a power of two so that the half's last place is 1
// (t, its magnitude, lands in [1024, 2048) by halving steps; subnormal
// halves share the last place of 2^-14), rounded to an integer there, and
// scaled back by u. Every step is exact in float32 whether or not the
// compiler fuses a multiply and an add, and none of it is an identity an
// optimiser may fold away. A value that rounds to a zero is left as it is:
// every conversion stores it as the zero of its sign, which arithmetic
// could lose. NaN fails every comparison and stays NaN through the rest.
const char* const HALF_ROUNDING =
    "float gpgpuHalfRound(float a) {\n"
    " float m = abs(a);\n"
    " float t = max(m, 6.103515625e-5) * 0.03125, q = a * 0.03125, u = 32.0;\n"
    " bool b = t < 0.03125;\n"
    " t *= b ? 65536.0 : 1.0; q *= b ? 65536.0 : 1.0; u *= b ? 1.52587890625e-5 : 1.0;\n"
    " b = t < 8.0;\n"
    " t *= b ? 256.0 : 1.0; q *= b ? 256.0 : 1.0; u *= b ? 0.00390625 : 1.0;\n"
    " b = t < 128.0;\n"
    " t *= b ? 16.0 : 1.0; q *= b ? 16.0 : 1.0; u *= b ? 0.0625 : 1.0;\n"
    " b = t < 512.0;\n"
    " t *= b ? 4.0 : 1.0; q *= b ? 4.0 : 1.0; u *= b ? 0.25 : 1.0;\n"
    " b = t < 1024.0;\n"
    " q *= b ? 2.0 : 1.0; u *= b ? 0.5 : 1.0;\n"
    // Half up, then a tie that went up to an odd integer back down: q is
    // such a tie exactly when it is 0.5 past an even integer.
    " float r = floor(q + 0.5);\n"
    " r -= q - 2.0 * floor(q * 0.5) == 0.5 ? 1.0 : 0.0;\n"
    " return m >= 65520.0 ? a * 1.0e38 : m <= 2.98023223876953125e-8 ? a : r * u;\n"
    "}\n"
    "vec4 gpgpuHalfRound(vec4 v) {\n"
    " return vec4(gpgpuHalfRound(v.x), gpgpuHalfRound(v.y), gpgpuHalfRound(v.z), "
    "gpgpuHalfRound(v.w));\n"
    "}\n";

std::string compose(const Composition& c) {
  const bool modern = c.api != GlApi::COMPAT;
  // The newer dialects write every output to one array, declared here.
  const std::size_t slots = std::max<std::size_t>(1, c.outputs->size());
  const std::string data = modern ? FRAG_DATA : "gl_FragData";
  std::string text = modern ? versionLines(c.api) +
                                  "in vec2 location;\nlayout(location = 0) out vec4 " + data + "[" +
                                  std::to_string(slots) + "];\n"
                            : extensionLines(c.prelude + c.body, c.api) + VARYING_LINE;
  // Before the arrays and parameters, whose names would hide the builtins it
  // calls (an input named max) in the newer dialects. Whether each output
  // is float16 is set at each draw (Kernel::draw).
  const bool roundHalf = c.parameters && c.roundHalf;
  if (roundHalf) {
    text += std::string("uniform bool ") + HALF_OUTPUTS + "[" + std::to_string(slots) + "];\n" +
            HALF_ROUNDING;
  }
  text += uniformDeclarations(c.names);
  if (c.parameters) {
    // A state kernel's output named as its input is declared as that input.
    std::vector<std::string> ownOutputs;
    for (const std::string& name : *c.outputs) {
      if (std::find(c.names.begin(), c.names.end(), name) == c.names.end()) {
        ownOutputs.push_back(name);
      }
    }
    text += uniformDeclarations(ownOutputs);
    for (const Parameter& p : *c.parameters) {
      text += std::string("uniform ") + typeName(p.type) + " " + p.name + ";\n";
    }
    text += std::string("uniform int ") + PASS_PARAMETER + ";\n";
    text += std::string("uniform vec2 wholeOffset;\nuniform vec2 ") + WHOLE_SIZE + ";\nvec2 " +
            WHOLE_TEXEL + ";\n";
    for (std::size_t i = 0; i < c.outputs->size(); i++) {
      text += "#define out_" + (*c.outputs)[i] + " " + data + "[" + std::to_string(i) + "]\n";
    }
  }
  const char* firstLine = firstLineDirective(c.api);
  if (!c.prelude.empty()) text += firstLine + translated(c.prelude, c.api);
  // The plain frame is main around the body; the toolkit's own frame has the
  // body in a function of its own, so that after a `return;` in it main
  // still rounds the float16 outputs.
  const bool own = c.parameters != nullptr;
  std::string body = firstLine + translated(c.body, c.api);
  // A body whose last line is a // comment would swallow the closing brace.
  if (!c.body.empty() && c.body.back() != '\n') body += "\n";
  if (own) text += "\nvoid gpgpuBody(void) {\n" + body + "}\n";
  text += MAIN_OPEN;
  // The texel's place in the whole array; a periodic chunk's halo wraps.
  if (own) {
    text += std::string(" ") + WHOLE_TEXEL + " = mod(floor(gl_FragCoord.xy) + wholeOffset, " +
            WHOLE_SIZE + ");\n";
  }
  // The outputs main zeroes are the ones it rounds: gl_FragColor (the one
  // output) or each output of gl_FragData.
  std::vector<std::string> written;
  if (modern) {
    for (std::size_t i = 0; c.start != Start::NONE && i < slots; i++) {
      written.push_back(data + "[" + std::to_string(i) + "]");
      text += " " + written.back() + " = vec4(0.0);\n";
    }
  } else {
    if (c.start == Start::COLOR) {
      written.push_back("gl_FragColor");
      text += " gl_FragColor = vec4(0.0);\n";
    }
    for (int i = 0; c.start == Start::DATA && i < c.drawBuffers; i++) {
      text += " gl_FragData[" + std::to_string(i) + "] = vec4(0.0);\n";
      if (std::size_t(i) < slots) written.push_back("gl_FragData[" + std::to_string(i) + "]");
    }
  }
  if (!own) return text + body + "}\n";
  text += " gpgpuBody();\n";
  for (std::size_t i = 0; roundHalf && i < written.size(); i++) {
    text += " " + written[i] + " = " + HALF_OUTPUTS + "[" + std::to_string(i) +
            "] ? gpgpuHalfRound(" + written[i] + ") : " + written[i] + ";\n";
  }
  return text + "}\n";
}

bool builds(const GlEntries& gl, const std::string& text) {
  try {
    gl.deleteShader(compileShader(gl, GL_FRAGMENT_SHADER_ARB, text.c_str()));
    return true;
  } catch (const Error&) {
    return false;
  }
}

// A build failure of the fragment shader says whose line the log names: the
// generated declarations when they do not build on their own (two arrays of
// one name), then a prelude that does not build under an empty main, and
// otherwise the body.
Error located(const GlEntries& gl, Error error, const Composition& c) {
  std::string empty;
  std::string section = "kernel body";
  if (!builds(gl,
              compose({c.names, empty, empty, c.parameters, c.outputs, Start::NONE, 0, c.api}))) {
    section = "generated declarations";
  } else if (!c.prelude.empty() && !builds(gl, compose({c.names, c.prelude, empty, c.parameters,
                                                        c.outputs, Start::NONE, 0, c.api}))) {
    section = "prelude";
  }
  error.at(section, firstErrorLine(error.log()));
  return error;
}

std::string findNul(const std::string& body, const std::string& prelude) {
  for (const auto& [what, text] :
       {std::pair<const char*, const std::string&>{"body", body}, {"prelude", prelude}}) {
    std::size_t at = text.find('\0');
    if (at != std::string::npos) {
      return std::string("the kernel's ") + what + " holds a NUL byte at offset " +
             std::to_string(at) + "; GL would read the text only up to it";
    }
  }
  return "";
}

}  // namespace

int loopCap(GpuContext& context) {
  GlState& state = context.gl();
  if (state.loopCap > 0) return state.loopCap;
  GpuContext own(context.glShared());  // out of the caller's kernels' sight
  GpuArray count(&own, "count", 1, 1, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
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
// vertex buffer (drawFullQuad), and `location` runs from 0 to 1 over it as
// the texture coordinate does on the compatibility profile.
std::string vertexSource(GlApi api) {
  if (api == GlApi::COMPAT) return VERTEX_SOURCE;
  return versionLines(api, false) +
         "layout(location = 0) in vec2 corner;\nout vec2 location;\n"
         "void main(void) { location = corner * 0.5 + 0.5; gl_Position = vec4(corner, 0.0, 1.0); "
         "}\n";
}

GlInfo glInfo(GpuContext& context) {
  GlState& state = context.gl();
  state.checkThread();
  GlInfo info;
  info.api = glApiName(state.api);
  info.version = state.glString(GL_VERSION);
  info.renderer = state.glString(GL_RENDERER);
  info.glslVersion = state.glString(GL_SHADING_LANGUAGE_VERSION);
  info.maxTextureSize = state.maxTextureSize;
  info.textureUnits = state.textureUnits;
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

std::string uniformDeclarations(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += "uniform sampler2D " + name + ";\n";
    text += "uniform vec2 " + name + "Scale;\n";
  }
  return text;
}

std::string kernelSource(const std::vector<std::string>& names, const std::string& prelude,
                         const std::string& body) {
  std::vector<std::string> none;
  // It names no context: the text is for the living one's API (COMPAT's
  // while none lives).
  const GlState* living = livingGlOrNull();
  const GlApi api = living ? living->api : GlApi::COMPAT;
  return compose({names, prelude, body, nullptr, &none, Start::COLOR, 0, api});
}

namespace {
// Whether a user's text may discard. Without the preprocessor GLSL has one
// way to spell it, the word; a macro can paste it together (`dis##card`,
// or a macro defined for it) and a backslash at a line's end joins two
// lines into one token, so any `#` or backslash counts as a discard too.
// Comments are read as code: this errs on the side of yes. A prelude is
// such a text like the body (its functions can discard only by these
// means), and the generated source, whose own `#` lines discard nothing,
// is not read.
bool mayDiscard(const std::string& text) {
  return text.find_first_of("#\\") != std::string::npos || hasIdentifier(text, "discard", true);
}

// Copies every texel of `from` into `to`, a pair of one size and format
// (checkSwappable's): exact, the padding and the alpha of an RGB array
// stored as RGBA included. The framebuffers' bindings are left to the next
// draw, which binds its own.
void copyTexels(const GpuArray& from, const GpuArray& to) {
  const GlState& gl = from.Framebuffer::gl();
  const GlEntries& e = gl.entries;
  requireGl(gl, e.blitFramebuffer != nullptr,
            gl.api == GlApi::COMPAT ? "Copying an array on the GPU (GL_EXT_framebuffer_blit)"
                                    : "Copying an array on the GPU (glBlitFramebuffer)");
  e.bindFramebuffer(GL_READ_FRAMEBUFFER, from.Framebuffer::id);
  e.bindFramebuffer(GL_DRAW_FRAMEBUFFER, to.Framebuffer::id);
  e.blitFramebuffer(0, 0, from.width, from.height, 0, 0, to.width, to.height, GL_COLOR_BUFFER_BIT,
                    GL_NEAREST);
}
}  // namespace

Kernel::Kernel(GpuContext& context, const std::string& body, std::vector<std::string> inputs,
               const std::string& prelude)
    : Kernel(context, body, std::move(inputs), KernelOptions{prelude, {}, {}, {}, false}) {}

Kernel::Kernel(GpuContext& context, const std::string& body, std::vector<std::string> inputs,
               KernelOptions options)
    : gl_(context.glShared()),
      names_(std::move(inputs)),
      parameters_(std::move(options.parameters)),
      outputNames_(std::move(options.outputs)),
      resample_(std::move(options.resample)),
      plain_(options.plainFrame) {
  GlState& state = context.gl();
  state.checkThread();
  // Everything the text and the names can tell is refused before GL sees them.
  std::string nul = findNul(body, options.prelude);
  if (!nul.empty()) misuse(nul);
  if (!plain_) {
    checkKernelNames(names_, parameters_, outputNames_, options.stateOutputs);
    for (const std::string& name : resample_) {
      if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
        misuse("the kernel resamples " + quoted(name, 200) + ", which is not one of its inputs");
      }
    }
    std::string problem = bodyProblem(body, options.prelude, outputNames_.size(), outputNames_);
    if (problem.empty()) problem = fragColorProblem(body, options.prelude, outputNames_);
    if (!problem.empty()) misuse(problem);
    // Only a loop of literal bounds needs the cap, so the probe's own kernel
    // (bound by a uniform) does not ask for it.
    LoopSteps loops = literalLoopSteps(body, options.prelude);
    if (loops.literal) {
      int cap = loopCap(context);
      problem = loopCapProblem(loops, cap < LOOP_PROBE ? cap : 0);
      if (!problem.empty()) misuse(problem);
    }
  }
  if (int(outputNames_.size()) > state.maxDrawBuffers) {
    misuse("the kernel has " + std::to_string(outputNames_.size()) +
           " outputs; this OpenGL draws " + std::to_string(state.maxDrawBuffers) +
           " at once (GL_MAX_DRAW_BUFFERS)");
  }
  Composition c{
      names_,       options.prelude,      body,     plain_ ? nullptr : &parameters_, &outputNames_,
      Start::COLOR, state.maxDrawBuffers, state.api};
  // Try the start that fits the body's likely outputs first; the other when
  // that one does not build; with neither, report the body as written.
  // The newer dialects have one array of outputs: one start fits every body.
  std::vector<Start> starts = state.api != GlApi::COMPAT ? std::vector<Start>{Start::DATA}
                              : outputNames_.size() > 1
                                  ? std::vector<Start>{Start::DATA, Start::COLOR, Start::NONE}
                                  : std::vector<Start>{Start::COLOR, Start::DATA, Start::NONE};
  Program program;
  for (Start start : starts) {
    c.start = start;
    source_ = compose(c);
    try {
      program = Program(state.entries, vertexSource(state.api).c_str(), source_.c_str());
      start_ = int(start);
      break;
    } catch (const Error& error) {
      if (error.kind() != ErrorKind::BUILD || error.source() != source_) throw;
      if (start == starts.back()) throw located(state.entries, error, c);
    }
  }
  discards_ = mayDiscard(body) || mayDiscard(options.prelude);
  plainBuilt_ = locate(std::move(program));
  if (!plain_) {
    body_ = body;
    prelude_ = options.prelude;
  }
}

Kernel::Built Kernel::locate(Program program) const {
  Built b;
  b.program = std::move(program);
  const Program& p = b.program;
  for (const std::string& name : names_) {
    b.slots.push_back({p.uniform(name), p.uniform(name + "Scale")});
  }
  if (!plain_) {
    for (const std::string& name : outputNames_) {
      // A state output's sampler and scale are its input's, bound as that.
      bool state = std::find(names_.begin(), names_.end(), name) != names_.end();
      b.outputSlots.push_back(state ? Slot{-1, -1}
                                    : Slot{p.uniform(name), p.uniform(name + "Scale")});
    }
  }
  for (const Parameter& parameter : parameters_) b.parameters.push_back(p.uniform(parameter.name));
  b.locationScale = p.uniform("locationScale");
  if (!plain_) {
    b.pass = p.uniform(PASS_PARAMETER);
    b.wholeOffset = p.uniform("wholeOffset");
    b.wholeSize = p.uniform(WHOLE_SIZE);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, outputNames_.size()); i++) {
      b.halves.push_back(p.uniform(std::string(HALF_OUTPUTS) + "[" + std::to_string(i) + "]"));
    }
  }
  return b;
}

void Kernel::choose(const Arrays& outputs) {
  bool half = false;
  for (const GpuArray* output : outputs)
    half = half || output->format().element == Element::FLOAT16;
  halfActive_ = half && !plain_;
  if (!halfActive_ || halfBuilt_) return;
  GlState& state = *gl_.lock();  // checked by the call that binds
  Composition c{
      names_,    prelude_, body_, &parameters_, &outputNames_, Start(start_), state.maxDrawBuffers,
      state.api, true};
  const std::string source = compose(c);
  halfBuilt_ = std::make_unique<Built>(
      locate(Program(state.entries, vertexSource(state.api).c_str(), source.c_str())));
}

std::vector<std::string> Kernel::outputNames() const {
  return outputNames_.empty() ? std::vector<std::string>{DEFAULT_OUTPUT} : outputNames_;
}

void Kernel::forgetGlIfGone() noexcept {
  // With its GL context gone, the program and framebuffer went with it.
  if (!gl_.expired() && !glInherited()) return;
  (void)plainBuilt_.program.release();
  if (halfBuilt_) (void)halfBuilt_->program.release();
  if (drawTarget_) drawTarget_->id = 0;
}

Kernel::~Kernel() { forgetGlIfGone(); }

Kernel::Kernel(Kernel&& other) noexcept = default;

Kernel& Kernel::operator=(Kernel&& other) noexcept {
  if (this != &other) {
    forgetGlIfGone();
    gl_ = std::move(other.gl_);
    source_ = std::move(other.source_);
    names_ = std::move(other.names_);
    parameters_ = std::move(other.parameters_);
    outputNames_ = std::move(other.outputNames_);
    resample_ = std::move(other.resample_);
    plain_ = other.plain_;
    discards_ = other.discards_;
    body_ = std::move(other.body_);
    prelude_ = std::move(other.prelude_);
    start_ = other.start_;
    plainBuilt_ = std::move(other.plainBuilt_);
    halfBuilt_ = std::move(other.halfBuilt_);
    halfActive_ = other.halfActive_;
    drawTarget_ = std::move(other.drawTarget_);
    attached_ = std::move(other.attached_);
  }
  return *this;
}

bool Kernel::alive() const { return !gl_.expired() && plainBuilt_.program.handle() != 0; }

namespace {
// The entry points of a kernel's context, which the call that reached here
// has checked (Kernel::gl) and whose arrays hold it.
const GlEntries& entriesOf(const std::weak_ptr<GlState>& gl) { return gl.lock()->entries; }
}  // namespace

GlState& Kernel::gl() const {
  std::shared_ptr<GlState> state = gl_.lock();
  if (!state || !plainBuilt_.program.handle()) {
    misuse("a kernel is used after its GL context was destroyed (or after it was moved from)");
  }
  state->checkThread();
  return *state;
}

// Sources take units 0, 1, ... in the order of the names, skipping the
// outputs, whose scales alone are set.
void Kernel::bind(const Arrays& outputs, const Arrays& inputs) {
  GpuArray& dest = *outputs[0];
  GpuContext& context = dest.liveContext();
  if (!inputs.empty() && inputs.size() != names_.size()) {
    misuse("the kernel reads " + std::to_string(names_.size()) + " inputs and is given " +
           std::to_string(inputs.size()) + " arrays");
  }
  GlState& state = *gl_.lock();  // checked by the call (checkOutputs)
  const GlEntries& e = state.entries;
  e.useProgram(built().program.handle());
  const std::vector<std::string> outNames = outputNames();
  for (std::size_t i = 0; i < built().outputSlots.size(); i++) {
    // Rendering into a texture while sampling it is undefined in GL.
    if (built().outputSlots[i].sampler >= 0) {
      misuse("the kernel into '" + outNames[i] + "' samples '" + outNames[i] +
             "' itself; a pass cannot read the array it writes (read a copy of it instead)");
    }
    if (built().outputSlots[i].scale >= 0) {
      e.uniform2f(built().outputSlots[i].scale, float(1.0 / dest.width), float(1.0 / dest.height));
    }
  }
  int unit = 0;
  for (std::size_t i = 0; i < names_.size(); i++) {
    const std::string& name = names_[i];
    const Slot& slot = built().slots[i];
    GpuArray* array = !inputs.empty() && inputs[i] ? inputs[i] : context.find(name);
    if (!array) {
      if (slot.sampler >= 0 || slot.scale >= 0) {
        misuse("the kernel into '" + dest.name + "' samples '" + name +
               "', and no array of its context has that name");
      }
      continue;
    }
    if (array->liveContext().glShared() != context.glShared()) {
      misuse("the kernel's input '" + name + "' lives on another GL context than '" + dest.name +
             "'");
    }
    if (!plain_ && std::find(resample_.begin(), resample_.end(), name) == resample_.end()) {
      checkInputGrid(name, array->width, array->height, outNames[0], dest.width, dest.height);
    }
    const GpuArray* written = nullptr;
    for (const GpuArray* output : outputs) {
      if (array == output || array->Texture::id == output->Texture::id) written = output;
    }
    if (written) {
      // Rendering into a texture while sampling it is undefined in GL.
      if (slot.sampler >= 0) {
        misuse("the kernel into '" + written->name + "' samples '" + name +
               "' itself; a pass cannot read the array it writes (read a copy of it instead)");
      }
    } else {
      if (unit >= state.textureUnits) {
        misuse("the kernel into '" + dest.name + "' has more inputs than this OpenGL's " +
               std::to_string(state.textureUnits) +
               " texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)");
      }
      array->Texture::bind(unit);
      if (slot.sampler >= 0) e.uniform1i(slot.sampler, unit);
      unit++;
    }
    if (slot.scale >= 0) {
      e.uniform2f(slot.scale, float(1.0 / array->width), float(1.0 / array->height));
    }
  }
}

void Kernel::setValues(const Values& values) {
  for (const auto& entry : values) {
    bool declared = false;
    for (const Parameter& p : parameters_) declared = declared || p.name == entry.first;
    if (!declared) misuse("the kernel declares no parameter '" + entry.first + "'");
  }
  for (std::size_t i = 0; i < parameters_.size(); i++) {
    const Parameter& p = parameters_[i];
    auto found = values.find(p.name);
    if (found == values.end()) {
      misuse("the kernel's parameter '" + p.name + "' (" + typeName(p.type) + ") has no value");
    }
    const Value& v = found->second;
    if (v.type != p.type) {
      misuse("the kernel's parameter '" + p.name + "' is a " + typeName(p.type) +
             " and is given a " + typeName(v.type));
    }
    GLint location = built().parameters[i];
    if (location < 0) continue;
    const GlEntries& e = entriesOf(gl_);
    switch (p.type) {
      case ParamType::FLOAT:
        e.uniform1fv(location, 1, v.floats);
        break;
      case ParamType::VEC2:
        e.uniform2fv(location, 1, v.floats);
        break;
      case ParamType::VEC3:
        e.uniform3fv(location, 1, v.floats);
        break;
      case ParamType::VEC4:
        e.uniform4fv(location, 1, v.floats);
        break;
      case ParamType::INT:
        e.uniform1i(location, v.integer);
        break;
    }
  }
}

void Kernel::setPlace(const Arrays& outputs, const Place& place) {
  const GpuArray& first = *outputs[0];
  int width = place.wholeWidth > 0 ? place.wholeWidth : first.width;
  int height = place.wholeHeight > 0 ? place.wholeHeight : first.height;
  const GlEntries& e = entriesOf(gl_);
  if (built().wholeOffset >= 0) e.uniform2f(built().wholeOffset, float(place.x), float(place.y));
  if (built().wholeSize >= 0) e.uniform2f(built().wholeSize, float(width), float(height));
  setPass(place.firstPass);
}

void Kernel::setPass(int pass) {
  if (built().pass >= 0) entriesOf(gl_).uniform1i(built().pass, pass);
}

// Refuses outputs one pass cannot write together, and chooses the program
// for their formats; once a call, not a pass.
void Kernel::checkOutputs(const Arrays& outputs) {
  if (outputs.empty()) misuse("a kernel needs at least one output");
  for (const GpuArray* output : outputs) {
    if (!output) misuse("a kernel's output is null");
  }
  GpuArray& first = *outputs[0];
  first.liveContext();
  GlState& state = gl();
  if (!outputNames_.empty() && outputs.size() != outputNames_.size()) {
    misuse("the kernel writes " + std::to_string(outputNames_.size()) + " outputs and is given " +
           std::to_string(outputs.size()) + " arrays");
  }
  if (!plain_ && outputNames_.empty() && outputs.size() != 1) {
    misuse("the kernel writes 1 output and is given " + std::to_string(outputs.size()) + " arrays");
  }
  if (int(outputs.size()) > state.maxDrawBuffers) {
    misuse("the kernel has " + std::to_string(outputs.size()) + " outputs; this OpenGL draws " +
           std::to_string(state.maxDrawBuffers) + " at once (GL_MAX_DRAW_BUFFERS)");
  }
  for (std::size_t i = 1; i < outputs.size(); i++) {
    const GpuArray& other = *outputs[i];
    if (&other.liveContext() != &first.liveContext() &&
        other.context->glShared() != first.context->glShared()) {
      misuse("the kernel's outputs '" + first.name + "' and '" + other.name +
             "' live on different GL contexts");
    }
    for (std::size_t j = 0; j < i; j++) {
      if (outputs[j] == &other) misuse("the kernel is given the output '" + other.name + "' twice");
    }
    // Outputs may differ in format (a pass can write an RGBA field and a
    // one-channel one), not in texels or in padding.
    if (other.width != first.width || other.height != first.height ||
        other.grid().padding() != first.grid().padding()) {
      misuse("the kernel's outputs '" + first.name + "' and '" + other.name + "' differ in size (" +
             gpgpu::shapeText(first.shape()) + " on " + std::to_string(first.width) + "x" +
             std::to_string(first.height) + " texels against " + gpgpu::shapeText(other.shape()) +
             " on " + std::to_string(other.width) + "x" + std::to_string(other.height) +
             "); one pass writes outputs of one size");
    }
  }
  choose(outputs);
}

// Makes checked outputs the render target: an output's own framebuffer when
// there is one, the kernel's framebuffer with each output on an attachment
// of its own when there are several.
void Kernel::target(const Arrays& outputs) {
  GpuArray& first = *outputs[0];
  if (outputs.size() == 1) {
    static_cast<Framebuffer&>(first).bind();
    return;
  }
  GlState& state = *gl_.lock();
  const GlEntries& e = state.entries;
  requireGl(state, e.drawBuffers != nullptr,
            "Drawing into several outputs (glDrawBuffers, OpenGL 2.0)");
  if (!drawTarget_) drawTarget_ = std::make_unique<Framebuffer>(state, nullptr);
  e.bindFramebufferObject(drawTarget_->id);
  std::vector<GLuint> wanted;
  for (const GpuArray* output : outputs) wanted.push_back(output->Texture::id);
  if (wanted != attached_) {
    std::size_t count = std::max(wanted.size(), attached_.size());
    for (std::size_t i = 0; i < count; i++) {
      e.attachTexture(GLenum(GL_COLOR_ATTACHMENT0 + i), i < wanted.size() ? wanted[i] : 0);
    }
    std::vector<GLenum> buffers;
    for (std::size_t i = 0; i < wanted.size(); i++) {
      buffers.push_back(GLenum(GL_COLOR_ATTACHMENT0_EXT + i));
    }
    e.drawBuffers(GLsizei(buffers.size()), buffers.data());
    GLenum status = e.checkFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE_EXT) {
      attached_.clear();
      throw Error(ErrorKind::RESOURCE,
                  "OpenGL cannot draw into the kernel's " + std::to_string(wanted.size()) +
                      " outputs at once (framebuffer status 0x" + std::to_string(status) + ")");
    }
    attached_ = wanted;
  }
  glViewport(0, 0, first.width, first.height);
}

void Kernel::draw(const Arrays& outputs) {
  target(outputs);
  GlState& state = *gl_.lock();
  const GlEntries& e = state.entries;
  e.useProgram(built().program.handle());
  if (built().locationScale >= 0) {
    const float size[4] = {float(outputs[0]->width), float(outputs[0]->height), 0, 0};
    e.uniform4fv(built().locationScale, 1, size);
  }
  // The outputs may differ in format from one call to the next.
  for (std::size_t i = 0; i < built().halves.size() && i < outputs.size(); i++) {
    if (built().halves[i] >= 0) {
      e.uniform1i(built().halves[i], outputs[i]->format().element == Element::FLOAT16);
    }
  }
  // An RGB array stored as RGBA keeps its alpha of 1 (GpuArray::extraAlpha).
  auto maskAlpha = [&](GLboolean write) {
    for (std::size_t i = 0; i < outputs.size(); i++) {
      if (outputs[i]->extraAlpha()) glColorMaski(GLuint(i), GL_TRUE, GL_TRUE, GL_TRUE, write);
    }
  };
  maskAlpha(GL_FALSE);
  drawFullQuad(state);
  maskAlpha(GL_TRUE);
  // Whatever the body wrote past a one-dimensional array's own floats is
  // gone before anything reads it: a file, a reduction, the next pass.
  for (GpuArray* output : outputs) {
    if (output->padded()) clearPadding(*output, output->grid());
  }
  // llvmpipe keeps the draws into one framebuffer queued, with their state,
  // until something flushes: passes run in a loop without a read would grow
  // the process without bound.
  glFlush();
}

void Kernel::run(GpuArray& dest, const Arrays& inputs, const Values& values, const Place& place) {
  run(Arrays{&dest}, inputs, values, place);
}

void Kernel::run(const Arrays& outputs, const Arrays& inputs, const Values& values,
                 const Place& place) {
  checkOutputs(outputs);
  bind(outputs, inputs);
  setValues(values);
  setPlace(outputs, place);
  draw(outputs);
}

double Kernel::time(GpuArray& dest, const Arrays& inputs, const Values& values) {
  return time(Arrays{&dest}, inputs, values);
}

double Kernel::time(const Arrays& outputs, const Arrays& inputs, const Values& values,
                    const Series& series) {
  checkOutputs(outputs);
  bind(outputs, inputs);
  setValues(values);
  setPlace(outputs, {});
  if (series) return series([&] { draw(outputs); });
  const GlEntries& e = entriesOf(gl_);
  using Clock = std::chrono::steady_clock;
  // Each pass writes the same result, so the warm-up's draws change nothing.
  warmUp(e, [&] { draw(outputs); });
  const Clock::time_point start = Clock::now();
  const Clock::duration least = std::chrono::milliseconds(10);
  int passes = 0;
  Clock::duration spent;
  do {
    ++passes;
    draw(outputs);
    e.finish();
    spent = Clock::now() - start;
  } while (spent < least);
  return std::chrono::duration<double>(spent).count() / passes;
}

double Kernel::iterate(GpuArray& dest, GpuArray& feedback, int passes, const Arrays& inputs,
                       const std::function<bool(int)>& afterPass, bool timed) {
  return iterate(Arrays{&dest}, Arrays{&feedback}, passes, inputs, {}, afterPass, timed);
}

double Kernel::iterate(const Arrays& outputs, const Arrays& feedback, int passes,
                       const Arrays& inputs, const Values& values,
                       const std::function<bool(int)>& afterPass, bool timed, const Place& place) {
  checkPasses(passes, place.firstPass);
  if (feedback.size() != outputs.size()) {
    misuse("an iterated kernel with " + std::to_string(outputs.size()) + " outputs is given " +
           std::to_string(feedback.size()) +
           " feedback arrays (one for each output; null for one that feeds nothing back)");
  }
  checkOutputs(outputs);
  // The feedback rule speaks of the kernel's own names where it has them
  // (an array's own name may be made up, as Python's are); a kernel site's
  // outputs and inputs are its arrays.
  const std::vector<std::string> outNames = outputNames();
  auto inputName = [&](const GpuArray& array) {
    for (std::size_t j = 0; j < inputs.size() && j < names_.size(); j++) {
      if (inputs[j] == &array) return names_[j];
    }
    return array.name;
  };
  auto like = [](const GpuArray& array, const std::string& name) {
    return ArrayLike{name, array.shape(), array.format().element, array.edge()};
  };
  for (std::size_t i = 0; i < outputs.size(); i++) {
    if (!feedback[i]) continue;
    if (feedback[i] == outputs[i]) {
      misuse("the kernel into '" + outputs[i]->name + "' cannot feed its result back into '" +
             outputs[i]->name + "' itself; give another array of the same size");
    }
    for (const GpuArray* output : outputs) {
      if (feedback[i] == output) {
        misuse("the kernel's output '" + outputs[i]->name + "' feeds back into '" + output->name +
               "', which is also an output");
      }
    }
    // Each exchange would undo the one before: the array would follow only
    // the last of the outputs.
    for (std::size_t j = 0; j < i; j++) {
      if (feedback[j] == feedback[i]) {
        misuse("the kernel's outputs '" + outNames[j] + "' and '" + outNames[i] +
               "' both feed back into one array; each output feeds a different one");
      }
    }
    checkFeedback(like(*outputs[i], plain_ ? outputs[i]->name : outNames[i]),
                  like(*feedback[i], inputName(*feedback[i])));
    checkSwappable(*outputs[i], *feedback[i]);
  }
  bind(outputs, inputs);
  setValues(values);
  setPlace(outputs, place);
  // A series cannot be repeated until it fills the timing clock's 10 ms as a
  // single pass is, so it is timed once on a clock finer than GLUT's.
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  Clock::time_point start;
  const GlEntries& e = entriesOf(gl_);
  auto startClock = [&] {
    if (!timed) return;
    e.finish();
    start = Clock::now();
  };
  auto stopClock = [&] {
    if (!timed) return;
    e.finish();
    spent += Clock::now() - start;
  };
  // The renderer compiles its code for a program at its first draws. These
  // are the first pass's own (which overwrites them), so the one-off cost
  // is not counted as a pass and the result does not change.
  if (timed) warmUp(e, [&] { draw(outputs); });
  // A texel a pass discards keeps the state it had, x = f(x): each fed
  // output first takes the state its feedback array holds (the initial one
  // before the first pass, the last pass's after an exchange), where it
  // would otherwise hold the state of two passes before. A kernel that
  // writes every texel pays nothing for it.
  const bool keepDiscarded = !writesEveryTexel();
  if (!afterPass) startClock();
  int pass = 1;
  for (;; pass++) {
    if (pass > 1) {
      for (std::size_t i = 0; i < outputs.size(); i++) {
        if (feedback[i]) swapArrays(*outputs[i], *feedback[i]);
      }
      bind(outputs, inputs);  // the units now hold the other textures
      setPass(place.firstPass + pass - 1);
    }
    if (afterPass) startClock();
    for (std::size_t i = 0; keepDiscarded && i < outputs.size(); i++) {
      if (feedback[i]) copyTexels(*feedback[i], *outputs[i]);
    }
    draw(outputs);
    bool goOn = true;
    if (afterPass) {
      stopClock();
      goOn = afterPass(pass);
    }
    if (!goOn || pass == passes) break;  // not pass <= passes: INT_MAX passes must end
  }
  if (!afterPass) stopClock();
  return timed ? std::chrono::duration<double>(spent).count() / pass : 0.0;
}

}  // namespace gpgpu
