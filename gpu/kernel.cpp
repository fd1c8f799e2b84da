#include "gpu/kernel.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <utility>

#include "window/window.h"

#define VARYING_LINE "varying vec2 location;/* onscreen location */\n"

const char* const VERTEX_SOURCE =
    VARYING_LINE " void main(void) { location=vec2(gl_MultiTexCoord0); gl_Position=gl_Vertex; }\n";

constexpr double MIN_TIMED_SECONDS = 0.01;

namespace gpgpu {
namespace {

// In GLSL 1.10 the line after "#line N" is line N + 1: the next line is 1.
const char* const FIRST_LINE = "#line 0\n";
const char* const MAIN_OPEN = "\nvoid main(void) {\n";

[[noreturn]] void misuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

// A build failure of the fragment shader says whose line the log names: a
// prelude that does not build on its own (under an empty main) holds the
// first error; otherwise the body does.
Error located(Error error, const std::vector<std::string>& names, const std::string& prelude) {
  std::string section = "kernel body";
  if (!prelude.empty()) {
    std::string alone = kernelSource(names, prelude, "");
    try {
      glDeleteObjectARB(compileShader(GL_FRAGMENT_SHADER_ARB, alone.c_str()));
    } catch (const Error&) {
      section = "prelude";
    }
  }
  error.at(section, firstErrorLine(error.log()));
  return error;
}

}  // namespace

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
  std::string text = VARYING_LINE + uniformDeclarations(names);
  if (!prelude.empty()) text += FIRST_LINE + prelude;
  text += MAIN_OPEN;
  text += FIRST_LINE + body;
  // A body whose last line is a // comment would swallow the closing brace.
  if (!body.empty() && body.back() != '\n') text += "\n";
  return text + "}\n";
}

Kernel::Kernel(GpuContext& context, const std::string& body, std::vector<std::string> inputs,
               const std::string& prelude)
    : gl_(context.glShared()), source_(kernelSource(inputs, prelude, body)), names_(std::move(inputs)) {
  context.gl().checkThread();
  if (body.find('\0') != std::string::npos || prelude.find('\0') != std::string::npos) {
    misuse(std::string("the kernel's ") + (body.find('\0') != std::string::npos ? "body" : "prelude") +
           " holds a NUL byte at offset " +
           std::to_string((body.find('\0') != std::string::npos ? body : prelude).find('\0')) +
           "; GL would read the text only up to it");
  }
  try {
    program_ = Program(VERTEX_SOURCE, source_.c_str());
  } catch (const Error& error) {
    if (error.kind() != ErrorKind::BUILD || error.source() != source_) throw;
    throw located(error, names_, prelude);
  }
  for (const std::string& name : names_) {
    slots_.push_back({program_.uniform(name), program_.uniform(name + "Scale")});
  }
  locationScale_ = glGetUniformLocationARB(program_.handle(), "locationScale");
}

Kernel::~Kernel() {
  // With its GL context gone, the program went with it.
  if (gl_.expired()) (void)program_.release();
}

Kernel::Kernel(Kernel&& other) noexcept = default;

Kernel& Kernel::operator=(Kernel&& other) noexcept {
  if (this != &other) {
    if (gl_.expired()) (void)program_.release();
    gl_ = std::move(other.gl_);
    source_ = std::move(other.source_);
    names_ = std::move(other.names_);
    slots_ = std::move(other.slots_);
    locationScale_ = other.locationScale_;
    program_ = std::move(other.program_);
  }
  return *this;
}

bool Kernel::alive() const { return !gl_.expired() && program_.handle() != 0; }

GlState& Kernel::gl() const {
  std::shared_ptr<GlState> state = gl_.lock();
  if (!state || !program_.handle()) {
    misuse("a kernel is used after its GL context was destroyed (or after it was moved from)");
  }
  state->checkThread();
  return *state;
}

// Sources take units 0, 1, ... in the order of the names, skipping the
// destination, whose scale alone is set.
void Kernel::bind(GpuArray& dest, const std::vector<GpuArray*>& inputs) {
  GpuContext& context = dest.liveContext();
  if (!inputs.empty() && inputs.size() != names_.size()) {
    misuse("the kernel reads " + std::to_string(names_.size()) + " inputs and is given " +
           std::to_string(inputs.size()) + " arrays");
  }
  GlState& state = gl();
  GLhandleARB program = program_.handle();
  glUseProgramObjectARB(program);
  int unit = 0;
  for (std::size_t i = 0; i < names_.size(); i++) {
    const std::string& name = names_[i];
    const Slot& slot = slots_[i];
    GpuArray* array = !inputs.empty() && inputs[i] ? inputs[i] : context.find(name);
    bool used = slot.sampler >= 0 || slot.scale >= 0;
    if (!array) {
      if (used) {
        misuse("the kernel into '" + dest.name + "' samples '" + name +
               "', and no array of its context has that name");
      }
      continue;
    }
    if (&array->liveContext() != &context && array->context->glShared() != context.glShared()) {
      misuse("the kernel's input '" + name + "' lives on another GL context than '" + dest.name +
             "'");
    }
    if (array == &dest || array->Texture::id == dest.Texture::id) {
      // Rendering into a texture while sampling it is undefined in GL.
      if (slot.sampler >= 0) {
        misuse("the kernel into '" + dest.name + "' samples '" + name +
               "' itself; a pass cannot read the array it writes (read a copy of it instead)");
      }
    } else {
      if (unit >= state.textureUnits) {
        misuse("the kernel into '" + dest.name + "' has more inputs than this OpenGL's " +
               std::to_string(state.textureUnits) +
               " texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)");
      }
      array->Texture::bind(unit);
      if (slot.sampler >= 0) glUniform1iARB(slot.sampler, unit);
      unit++;
    }
    if (slot.scale >= 0) {
      vec4 scale(float(1.0 / array->width), float(1.0 / array->height), 0, 0);
      glUniform2fvARB(slot.scale, 1, scale);
    }
  }
}

void Kernel::draw(GpuArray& dest) {
  Framebuffer& target = dest;
  target.bind();
  glUseProgramObjectARB(program_.handle());
  if (locationScale_ >= 0) {
    vec4 size(float(dest.width), float(dest.height), 0, 0);
    glUniform4fvARB(locationScale_, 1, size);
  }
  drawFullQuad();
}

void Kernel::run(GpuArray& dest, const std::vector<GpuArray*>& inputs) {
  bind(dest, inputs);
  draw(dest);
}

double Kernel::time(GpuArray& dest, const std::vector<GpuArray*>& inputs) {
  bind(dest, inputs);
  return timeSeries([&] { draw(dest); });
}

double Kernel::iterate(GpuArray& dest, GpuArray& feedback, int passes,
                       const std::vector<GpuArray*>& inputs,
                       const std::function<void(int)>& afterPass, bool timed) {
  if (passes < 1) misuse("iterateKernel needs at least one pass, not " + std::to_string(passes));
  if (&feedback == &dest) {
    misuse("the kernel into '" + dest.name + "' cannot feed its result back into '" + dest.name +
           "' itself; give another array of the same size");
  }
  bind(dest, inputs);
  // A series cannot be repeated until it fills the timing clock's 10 ms as a
  // single pass is, so it is timed once on a clock finer than GLUT's.
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  Clock::time_point start;
  auto startClock = [&] {
    if (!timed) return;
    glFinish();
    start = Clock::now();
  };
  auto stopClock = [&] {
    if (!timed) return;
    glFinish();
    spent += Clock::now() - start;
  };
  // The renderer compiles its code for a program at its first draw. This
  // draw is the first pass's own (which overwrites it), so the one-off cost
  // is not counted as a pass and the result does not change.
  if (timed) draw(dest);
  if (!afterPass) startClock();
  for (int pass = 1;; pass++) {
    if (pass > 1) {
      swapArrays(dest, feedback);
      bind(dest, inputs);  // the units now hold the other textures
    }
    if (afterPass) startClock();
    draw(dest);
    if (afterPass) {
      stopClock();
      afterPass(pass);
    }
    if (pass == passes) break;  // not pass <= passes: INT_MAX passes must end
  }
  if (!afterPass) stopClock();
  return timed ? std::chrono::duration<double>(spent).count() / passes : 0.0;
}

}  // namespace gpgpu

using gpgpu::Error;
using gpgpu::ErrorKind;

KernelSite::KernelSite() = default;

KernelSite::~KernelSite() {
  if (kernel) (void)kernel->releaseProgram();
}

namespace {

std::vector<std::string> arrayNames(const GpuContext& context) {
  std::vector<std::string> names;
  for (const GpuArray* array : context.arrays) names.push_back(array->name);
  return names;
}

// A body as one short quoted line, for messages.
std::string quoted(const std::string& body) {
  std::string text;
  for (char c : body.substr(0, 48)) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "\"" + text + (body.size() > 48 ? "...\"" : "\"");
}

void resetSite(KernelSite& site) {
  if (site.kernel) (void)site.kernel->releaseProgram();
  site.kernel.reset();
  site.source.clear();
  site.program = 0;
  site.sourceBuilt = site.programBuilt = false;
  site.dest = nullptr;
  site.destName.clear();
  site.body.clear();
}

}  // namespace

std::string fragmentSource(const GpuArray& dest, const char* body) {
  const GpuContext& context = dest.liveContext();
  return gpgpu::kernelSource(arrayNames(context), context.prelude, body);
}

void prepareKernel(KernelSite& site, GpuArray& dest, const char* body) {
  auto refuse = [](const std::string& line) { throw Error(ErrorKind::MISUSE, line); };
  if (!body) refuse("a kernel body is null; give the text of one");
  GpuContext& context = dest.liveContext();
  // A program of a GL context that is gone cannot run: build anew.
  if (site.kernel && !site.kernel->alive()) resetSite(site);
  if (site.sourceBuilt) {
    if (site.dest != &dest || site.destName != dest.name) {
      refuse("a kernel site built for the destination '" + site.destName +
             "' is run with " +
             (site.destName == dest.name ? "another array of that name"
                                         : "the destination '" + dest.name + "'") +
             "; give each kernel its own KernelSite");
    }
    if (site.body != body) {
      refuse("a kernel site built for the body " + quoted(site.body) + " is run with the body " +
             quoted(body) + "; give each kernel its own KernelSite");
    }
  }
  if (!site.programBuilt) {
    try {
      site.kernel = std::make_unique<gpgpu::Kernel>(context, body, arrayNames(context),
                                                    context.prelude);
    } catch (...) {
      resetSite(site);
      throw;
    }
    site.source = site.kernel->source();
    site.dest = &dest;
    site.destName = dest.name;
    site.body = body;
    site.sourceBuilt = true;
    site.program = site.kernel->program();
    site.programBuilt = true;
  }
  std::size_t sources = 0;
  for (const GpuArray* array : context.arrays) sources += array != &dest;
  int units = context.gl().textureUnits;
  if (sources > std::size_t(units)) {
    refuse("the kernel into '" + dest.name + "' has " + std::to_string(sources) +
           " source arrays in its context; this OpenGL has " + std::to_string(units) +
           " texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)");
  }
}

void runKernel(KernelSite& site, GpuArray& dest, const char* body) {
  prepareKernel(site, dest, body);
  if (dest.context->timed) {
    printTiming(site.kernel->time(dest), dest.width, dest.height);
  } else {
    site.kernel->run(dest);
  }
}

void iterateKernel(KernelSite& site, GpuArray& dest, const char* body, GpuArray& feedback,
                   int passes, const std::function<void(int)>& afterPass) {
  if (passes < 1) {
    throw Error(ErrorKind::MISUSE,
                "iterateKernel needs at least one pass, not " + std::to_string(passes));
  }
  if (&feedback == &dest) {
    throw Error(ErrorKind::MISUSE, "the kernel into '" + dest.name +
                                       "' cannot feed its result back into '" + dest.name +
                                       "' itself; give another array of the same size");
  }
  prepareKernel(site, dest, body);
  bool timed = dest.context->timed;
  double perPass = site.kernel->iterate(dest, feedback, passes, {}, afterPass, timed);
  if (timed) printTiming(perPass, dest.width, dest.height);
}

void bindUniforms(GpuArray& dest, GLhandleARB program) {
  int unit = 0;
  for (GpuArray* array : dest.liveContext().arrays) {
    if (array == &dest) {
      glUseProgramObjectARB(program);
      setScaleUniform(program, *array, array->name);
    } else {
      bindSourceArray(program, *array, array->name, unit++);
    }
  }
}

namespace {
GLint uniformLocation(GLhandleARB program, const std::string& name) {
  if (glGetUniformLocation) return glGetUniformLocation(program, name.c_str());
  return glGetUniformLocationARB(program, name.c_str());
}
}  // namespace

void bindSourceArray(GLhandleARB program, GpuArray& array, const std::string& name, int unit) {
  glUseProgramObjectARB(program);
  array.Texture::bind(unit);
  glUniform1iARB(uniformLocation(program, name), unit);
  setScaleUniform(program, array, name);
}

void setScaleUniform(GLhandleARB program, GpuArray& array, const std::string& name) {
  GLint location = uniformLocation(program, name + "Scale");
  if (location < 0) return;
  vec4 scale(float(1.0 / array.width), float(1.0 / array.height), 0, 0);
  glUniform2fvARB(location, 1, scale);
}

void Framebuffer::run(GLhandleARB program) {
  bind();
  glUseProgramObjectARB(program);
  GLint location = glGetUniformLocationARB(program, "locationScale");
  if (location >= 0) {
    vec4 size(float(target->width), float(target->height), 0, 0);
    glUniform4fvARB(location, 1, size);
  }
  drawFullQuad();
}

bool keepTiming(double start, double now) { return now - start < MIN_TIMED_SECONDS; }

double timeSeries(const std::function<void()>& pass) {
  // The renderer compiles its code for a program at the first draw: that
  // draw is not a pass of the series (each pass writes the same result).
  pass();
  double start = elapsedSeconds();
  int passes = 0;
  double now;
  do {
    ++passes;
    pass();
    now = elapsedSeconds();
  } while (keepTiming(start, now));
  return (now - start) / passes;
}

void Framebuffer::timedRun(GLhandleARB program) {
  printTiming(timeSeries([&] { run(program); }), target->width, target->height);
}

void printTiming(double perPass, int width, int height) {
  double nsPerPixel = perPass / (width * 1e-9 * height);
  std::printf("%.3f ms to draw %dx%d pixels: %.2f ns/pixel; %.2f Gpixels/second\n", perPass * 1000,
              width, height, nsPerPixel, 1 / nsPerPixel);
}

double elapsedSeconds() {
  glFinish();
  return elapsedMilliseconds() * 0.001;
}
