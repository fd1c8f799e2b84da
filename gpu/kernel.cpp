#include "gpu/kernel.h"

#include <chrono>
#include <climits>
#include <cstdio>

#include "glsl/program.h"
#include "window/window.h"

#define VARYING_LINE "varying vec2 location;/* onscreen location */\n"

const char* const VERTEX_SOURCE =
    VARYING_LINE " void main(void) { location=vec2(gl_MultiTexCoord0); gl_Position=gl_Vertex; }\n";

namespace {
constexpr double MIN_TIMED_SECONDS = 0.01;

// glGetUniformLocation is OpenGL 2.0; an older context with the shader-object
// extension has the ARB entry point, which means the same.
GLint uniformLocation(GLhandleARB program, const std::string& name) {
  if (glGetUniformLocation) return glGetUniformLocation(program, name.c_str());
  return glGetUniformLocationARB(program, name.c_str());
}

// A body as one short quoted line, for messages.
std::string quoted(const std::string& body) {
  std::string text;
  for (char c : body.substr(0, 48)) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "\"" + text + (body.size() > 48 ? "...\"" : "\"");
}

// Units past this are refused by glActiveTexture, and the binding would land
// on whatever unit was active before: a source silently read as another.
int textureUnits() {
  static GLint units = -1;
  if (units < 0) {
    units = 0;
    glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS_ARB, &units);
  }
  return units > 0 ? units : INT_MAX;
}
}  // namespace

std::string fragmentSource(const GpuArray& dest, const char* body) {
  return VARYING_LINE + dest.declarations() + "\nvoid main(void) {\n" + body + "}\n";
}

std::string prepareKernel(KernelSite& site, GpuArray& dest, const char* body) {
  if (site.sourceBuilt) {
    if (site.dest != &dest || site.destName != dest.name) {
      return "a kernel site built for the destination '" + site.destName +
             "' is run with the destination '" + dest.name +
             "'; give each kernel its own KernelSite";
    }
    if (site.body != body) {
      return "a kernel site built for the body " + quoted(site.body) + " is run with the body " +
             quoted(body) + "; give each kernel its own KernelSite";
    }
  } else {
    site.source = fragmentSource(dest, body);
    site.dest = &dest;
    site.destName = dest.name;
    site.body = body;
    site.sourceBuilt = true;
  }
  if (!site.programBuilt) {
    site.program = makeProgram(VERTEX_SOURCE, site.source.c_str());
    site.programBuilt = true;
    // Rendering into a texture while sampling it is undefined in GL; here
    // the sampler would read whatever sits on unit 0.
    if (uniformLocation(site.program, dest.name) >= 0) {
      site.programBuilt = false;
      return "the kernel into '" + dest.name + "' samples '" + dest.name +
             "' itself; a pass cannot read the array it writes (read a copy of it instead)";
    }
  }
  std::size_t sources = 0;
  for (const GpuArray* array : dest.context->arrays) sources += array != &dest;
  if (sources > std::size_t(textureUnits())) {
    return "the kernel into '" + dest.name + "' has " + std::to_string(sources) +
           " source arrays in its context; this OpenGL has " + std::to_string(textureUnits()) +
           " texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)";
  }
  return "";
}

void runKernel(KernelSite& site, GpuArray& dest, const char* body) {
  std::string problem = prepareKernel(site, dest, body);
  if (!problem.empty()) fatalLine(problem);
  bindUniforms(dest, site.program);
  Framebuffer& target = dest;
  if (dest.context->timed) {
    target.timedRun(site.program);
  } else {
    target.run(site.program);
  }
}

void bindUniforms(GpuArray& dest, GLhandleARB program) {
  int unit = 0;
  for (GpuArray* array : dest.context->arrays) {
    if (array == &dest) {
      glUseProgramObjectARB(program);
      setScaleUniform(program, *array, array->name);
    } else {
      bindSourceArray(program, *array, array->name, unit++);
    }
  }
}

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

void Framebuffer::timedRun(GLhandleARB program) {
  double start = elapsedSeconds();
  int passes = 0;
  double now;
  do {
    ++passes;
    run(program);
    now = elapsedSeconds();
  } while (keepTiming(start, now));
  printTiming((now - start) / passes, target->width, target->height);
}

void printTiming(double perPass, int width, int height) {
  double nsPerPixel = perPass / (width * 1e-9 * height);
  std::printf("%.3f ms to draw %dx%d pixels: %.2f ns/pixel; %.2f Gpixels/second\n", perPass * 1000,
              width, height, nsPerPixel, 1 / nsPerPixel);
}

namespace {
// One pass of a built site into dest, with the context's arrays bound.
void drawPass(KernelSite& site, GpuArray& dest) {
  bindUniforms(dest, site.program);
  static_cast<Framebuffer&>(dest).run(site.program);
}
}  // namespace

void iterateKernel(KernelSite& site, GpuArray& dest, const char* body, GpuArray& feedback,
                   int passes, const std::function<void(int)>& afterPass) {
  if (passes < 1) fatalLine("iterateKernel needs at least one pass, not " + std::to_string(passes));
  if (&feedback == &dest) {
    fatalLine("the kernel into '" + dest.name + "' cannot feed its result back into '" + dest.name +
              "' itself; give another array of the same size");
  }
  std::string problem = prepareKernel(site, dest, body);
  if (!problem.empty()) fatalLine(problem);
  bool timed = dest.context->timed;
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
  if (timed) {
    // The renderer compiles its code for a program at its first draw. This
    // draw is the first pass's own (which overwrites it), so the one-off
    // cost is not counted as a pass and the result does not change.
    drawPass(site, dest);
  }
  if (!afterPass) startClock();
  for (int pass = 1; pass <= passes; pass++) {
    if (pass > 1) swapArrays(dest, feedback);
    if (afterPass) startClock();
    drawPass(site, dest);
    if (afterPass) {
      stopClock();
      afterPass(pass);
    }
  }
  if (!afterPass) stopClock();
  if (timed) {
    printTiming(std::chrono::duration<double>(spent).count() / passes, dest.width, dest.height);
  }
}

double elapsedSeconds() {
  glFinish();
  return elapsedMilliseconds() * 0.001;
}
