#pragma once

#include <string>

#include "gpu/array.h"

// The vertex shader of every kernel: passes the quad's texture coordinate on
// as `location` and its vertex through unchanged.
extern const char* const VERTEX_SOURCE;

// One place in the program text where a kernel runs. Keep it static at that
// place: it builds the shader text and program on the first pass and reuses
// them for the life of the process. It remembers the destination and body it
// was built for and refuses any other; arrays added to the context later are
// fine (the program simply does not sample them).
struct KernelSite {
  std::string source;
  GLhandleARB program = 0;
  bool sourceBuilt = false;
  bool programBuilt = false;
  const GpuArray* dest = nullptr;
  std::string destName;
  std::string body;
};

// The complete fragment shader of `body` with destination `dest`.
std::string fragmentSource(const GpuArray& dest, const char* body);

// Builds the site's program if needed and returns why it cannot run into
// `dest` (another destination or body than it was built for, a kernel that
// samples its own destination, more sources than GL has texture units), or
// an empty text when it can.
std::string prepareKernel(KernelSite& site, GpuArray& dest, const char* body);

// Builds the site's program if needed, binds the other arrays of dest's
// context as inputs and runs one pass into dest (a timed series when the
// context's `timed` is set). What prepareKernel refuses ends the process
// with that one line.
void runKernel(KernelSite& site, GpuArray& dest, const char* body);

void bindUniforms(GpuArray& dest, GLhandleARB program);
void bindSourceArray(GLhandleARB program, GpuArray& array, const std::string& name, int unit);
void setScaleUniform(GLhandleARB program, GpuArray& array, const std::string& name);

// Seconds since GLUT started, read after draining the GL pipeline.
double elapsedSeconds();

// Whether a timed series that started at `start` goes on at reading `now`.
bool keepTiming(double start, double now);
