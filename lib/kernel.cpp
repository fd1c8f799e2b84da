#include "lib/kernel.h"

#include <algorithm>
#include <utility>

#include "gl/entry.h"
#include "gl/fork.h"
#include "gl/transfer.h"
#include "lib/compose.h"
#include "rules/calls.h"
#include "rules/lexer.h"
#include "rules/text.h"

namespace gpgpu {
namespace {

[[noreturn]] void misuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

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

}  // namespace

Kernel::Kernel(Context& context, const std::string& body, std::vector<std::string> inputs,
               const std::string& prelude)
    : Kernel(context, body, std::move(inputs), KernelOptions{prelude, {}, {}, {}, false}) {}

Kernel::Kernel(Context& context, const std::string& body, std::vector<std::string> inputs,
               KernelOptions options)
    : gl_(context.glShared()),
      names_(std::move(inputs)),
      parameters_(std::move(options.parameters)),
      outputNames_(std::move(options.outputs)),
      resample_(std::move(options.resample)),
      plain_(options.plainFrame) {
  GlState& state = context.gl();
  state.checkThread();
  glsl_ = glslChosen(options.glsl, state.api,
                     options.glsl.empty() ? "" : state.glString(GL_SHADING_LANGUAGE_VERSION));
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
  // A fragment shader samples fewer textures (GL_MAX_TEXTURE_IMAGE_UNITS)
  // than the units of every stage together that a call may bind; a kernel
  // declaring more inputs would fail at link with the driver's words.
  if (!plain_) {
    std::string many = inputCountProblem(names_.size(), state.fragmentUnits);
    if (!many.empty()) misuse(many);
  }
  if (int(outputNames_.size()) > state.maxDrawBuffers) {
    misuse("the kernel has " + std::to_string(outputNames_.size()) +
           " outputs; this OpenGL draws " + std::to_string(state.maxDrawBuffers) +
           " at once (GL_MAX_DRAW_BUFFERS)");
  }
  Composition c{names_,
                options.prelude,
                body,
                plain_ ? nullptr : &parameters_,
                &outputNames_,
                Start::COLOR,
                state.maxDrawBuffers,
                state.api,
                false,
                glsl_};
  // Try the start that fits the body's likely outputs first; the other when
  // that one does not build; with neither, report the body as written.
  // The newer dialects have one array of outputs: one start fits every body.
  std::vector<Start> starts = newerDialect(state.api, glsl_) ? std::vector<Start>{Start::DATA}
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
  for (const Array* output : outputs) half = half || output->format().element == Element::FLOAT16;
  halfActive_ = half && !plain_;
  if (!halfActive_ || halfBuilt_) return;
  GlState& state = *gl_.lock();  // checked by the call that binds
  Composition c{
      names_,    prelude_, body_, &parameters_, &outputNames_, Start(start_), state.maxDrawBuffers,
      state.api, true,     glsl_};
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
    glsl_ = other.glsl_;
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
  Array& dest = *outputs[0];
  Context& context = dest.liveContext();
  if (!inputs.empty() && inputs.size() != names_.size()) {
    misuse("the kernel reads " + std::to_string(names_.size()) + " inputs and is given " +
           std::to_string(inputs.size()) + " arrays");
  }
  GlState& state = *gl_.lock();  // checked by the call (checkOutputs)
  const GlEntries& e = state.entries;
  e.useProgram(built().program.handle());
  const std::vector<std::string> outNames = outputNames();
  // A sentence names an output as the caller knows it: by its array's name,
  // or for an array given none (Python's) by the kernel's name for it.
  auto called = [&](const Array& output) {
    for (std::size_t i = 0; output.name.empty() && i < outputs.size() && i < outNames.size(); i++) {
      if (outputs[i] == &output) return outNames[i];
    }
    return output.name;
  };
  if (!plain_) {
    // An output on another grid than all its inputs is the one to blame.
    std::vector<Texels> read;
    for (std::size_t i = 0; i < names_.size(); i++) {
      const Array* array = !inputs.empty() && inputs[i] ? inputs[i] : context.find(names_[i]);
      if (array && std::find(resample_.begin(), resample_.end(), names_[i]) == resample_.end()) {
        read.push_back({names_[i], array->width, array->height});
      }
    }
    checkOutputGrid(read, {outNames[0], dest.width, dest.height});
  }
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
  for (Array* output : outputs) output->notePass();
  int unit = 0;
  bound_.clear();
  for (std::size_t i = 0; i < names_.size(); i++) {
    const std::string& name = names_[i];
    const Slot& slot = built().slots[i];
    Array* array = !inputs.empty() && inputs[i] ? inputs[i] : context.find(name);
    if (!array) {
      if (slot.sampler >= 0 || slot.scale >= 0) {
        misuse("the kernel into '" + called(dest) + "' samples '" + name +
               "', and no array of its context has that name");
      }
      continue;
    }
    if (array->liveContext().glShared() != context.glShared()) {
      misuse("the kernel's input '" + name + "' lives on another GL context than '" + called(dest) +
             "'");
    }
    if (!plain_ && std::find(resample_.begin(), resample_.end(), name) == resample_.end()) {
      checkInputGrid(name, array->width, array->height, outNames[0], dest.width, dest.height);
    }
    const Array* written = nullptr;
    for (const Array* output : outputs) {
      if (array == output || array->Texture::id == output->Texture::id) written = output;
    }
    if (written) {
      // Rendering into a texture while sampling it is undefined in GL.
      if (slot.sampler >= 0) {
        misuse("the kernel into '" + called(*written) + "' samples '" + name +
               "' itself; a pass cannot read the array it writes (read a copy of it instead)");
      }
    } else {
      if (unit >= state.textureUnits) {
        misuse("the kernel into '" + called(dest) + "' has more inputs than this OpenGL's " +
               std::to_string(state.textureUnits) +
               " texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)");
      }
      array->Texture::bind(unit);
      array->notePass();
      bound_.push_back({unit, array, array->Texture::id});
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
  const Array& first = *outputs[0];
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
  for (const Array* output : outputs) {
    if (!output) misuse("a kernel's output is null");
  }
  Array& first = *outputs[0];
  first.liveContext();
  GlState& state = gl();
  // The kernel's names for its outputs where it has them (see bind).
  const std::vector<std::string> outNames = outputNames();
  auto called = [&](std::size_t i) {
    return !outputs[i]->name.empty() || i >= outNames.size() ? outputs[i]->name : outNames[i];
  };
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
    const Array& other = *outputs[i];
    if (&other.liveContext() != &first.liveContext() &&
        other.context->glShared() != first.context->glShared()) {
      misuse("the kernel's outputs '" + called(0) + "' and '" + called(i) +
             "' live on different GL contexts");
    }
    for (std::size_t j = 0; j < i; j++) {
      if (outputs[j] != &other) continue;
      if (!other.name.empty()) misuse("the kernel is given the output '" + other.name + "' twice");
      misuse("the kernel's outputs '" + called(j) + "' and '" + called(i) +
             "' are given one array; each output writes an array of its own");
    }
    // Outputs may differ in format (a pass can write an RGBA field and a
    // one-channel one), not in texels or in padding.
    if (other.width != first.width || other.height != first.height ||
        other.grid().padding() != first.grid().padding()) {
      misuse("the kernel's outputs '" + called(0) + "' and '" + called(i) + "' differ in size (" +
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
  Array& first = *outputs[0];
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
  for (const Array* output : outputs) wanted.push_back(output->Texture::id);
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
  quad(outputs, true);
}

void Kernel::quad(const Arrays& outputs, bool flush) {
  GlState& state = *gl_.lock();
  // An RGB array stored as RGBA keeps its alpha of 1 (Array::extraAlpha).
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
  for (Array* output : outputs) {
    if (output->padded()) clearPadding(*output, output->grid());
  }
  // llvmpipe keeps the draws into one framebuffer queued, with their state,
  // until something flushes: passes run in a loop without a read would grow
  // the process without bound.
  if (flush) glFlush();
}

void Kernel::rebindMoved() {
  for (Bound& b : bound_) {
    if (b.array->Texture::id == b.texture) continue;
    glActiveTexture(GLenum(GL_TEXTURE0 + b.unit));
    glBindTexture(GL_TEXTURE_2D, b.array->Texture::id);
    b.texture = b.array->Texture::id;
  }
}

void Kernel::drawAgain(const Arrays& outputs, bool flush) {
  if (outputs.size() == 1) {
    gl_.lock()->entries.bindFramebufferObject(outputs[0]->Framebuffer::id);
  } else {
    target(outputs);  // attaches the exchanged textures
  }
  quad(outputs, flush);
}

void Kernel::run(Array& dest, const Arrays& inputs, const Values& values, const Place& place) {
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

void checkCallLimits(const GlState& gl, const Kernel& kernel, const Arrays& outputs,
                     const Arrays& inputs) {
  const std::vector<std::string> outNames = kernel.outputNames();
  const std::vector<std::string>& inNames = kernel.inputs();
  std::vector<Texels> in, out;
  for (std::size_t i = 0; i < inputs.size() && i < inNames.size(); i++) {
    if (inputs[i]) in.push_back({inNames[i], inputs[i]->width, inputs[i]->height});
  }
  for (std::size_t i = 0; i < outputs.size() && i < outNames.size(); i++) {
    out.push_back({outNames[i], outputs[i]->width, outputs[i]->height});
  }
  checkLimits({gl.maxTextureSize, gl.fragmentUnits, gl.maxDrawBuffers}, in, out);
}

}  // namespace gpgpu
