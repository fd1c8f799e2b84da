#pragma once

#include <string>

#include "gpu/array.h"

// The vertex shader of every kernel: passes the quad's texture coordinate on
// as `location` and its vertex through unchanged.
extern const char* const VERTEX_SOURCE;

// One place in the program text where a kernel runs. Keep it static at that
// place: it builds the shader text and program on the first pass and reuses
// them for the life of the process, so the place must keep one destination
// and one unchanged set of arrays.
struct KernelSite {
  std::string source;
  GLhandleARB program = 0;
  bool sourceBuilt = false;
  bool programBuilt = false;
};

// The complete fragment shader of `body` with destination `dest`.
std::string fragmentSource(const GpuArray& dest, const char* body);

// Builds the site's program if needed, binds the other arrays of dest's
// context as inputs and runs one pass into dest (a timed series when the
// context's `timed` is set).
void runKernel(KernelSite& site, GpuArray& dest, const char* body);

void bindUniforms(GpuArray& dest, GLhandleARB program);
void bindSourceArray(GLhandleARB program, GpuArray& array, const std::string& name, int unit);
void setScaleUniform(GLhandleARB program, GpuArray& array, const std::string& name);

// Seconds since GLUT started, read after draining the GL pipeline.
double elapsedSeconds();

// Whether a timed series that started at `start` goes on at reading `now`.
bool keepTiming(double start, double now);
