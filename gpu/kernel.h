#pragma once

#include <functional>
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

// Runs `passes` passes of the kernel into dest, each reading the one before
// through `feedback`: between passes dest and feedback exchange storage
// (swapArrays), so no pass reads the texture it renders into. Afterwards
// dest holds the last pass's result and feedback the one before it (its own
// data when passes is 1). `afterPass`, if given, is called with the number of
// each finished pass, 1 first. When the context is timed the passes run
// once, as they must (each changes the data), after one untimed draw of the
// first pass, and one timing line gives the time per pass over the series;
// the time spent in afterPass is left out.
void iterateKernel(KernelSite& site, GpuArray& dest, const char* body, GpuArray& feedback,
                   int passes, const std::function<void(int)>& afterPass = {});

// The timing line of a series of passes into a width x height target.
void printTiming(double secondsPerPass, int width, int height);

void bindUniforms(GpuArray& dest, GLhandleARB program);
void bindSourceArray(GLhandleARB program, GpuArray& array, const std::string& name, int unit);
void setScaleUniform(GLhandleARB program, GpuArray& array, const std::string& name);

// Seconds since GLUT started, read after draining the GL pipeline.
double elapsedSeconds();

// Whether a timed series that started at `start` goes on at reading `now`.
bool keepTiming(double start, double now);
