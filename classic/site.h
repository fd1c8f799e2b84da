#pragma once

#include <functional>
#include <memory>
#include <string>

#include "context.h"
#include "fatal.h"
#include "global_names.h"
#include "show.h"
#include "timing.h"

// The toolkit's original way to run kernels: a site per place in the
// program text, every array of the destination's context an input, and the
// timing line when the context is timed. It runs on gpgpu::Kernel.

namespace gpgpu {
class Kernel;
}  // namespace gpgpu

// One place in the program text where a kernel runs. Keep it static at that
// place: it builds the shader text and program on the first pass and reuses
// them for the life of the process (or of its GL context: a site used again
// on a new GL context builds anew). It remembers the destination and body it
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
  std::unique_ptr<gpgpu::Kernel> kernel;

  KernelSite();
  // The program is kept to the end: nothing is deleted at exit.
  ~KernelSite();
};

// Builds the site's program if needed, binds the other arrays of dest's
// context as inputs and runs one pass into dest (a timed series, with its
// timing line, when the context's `timed` is set).
void runKernel(KernelSite& site, GpuArray& dest, const char* body);

// Runs `passes` passes of the site's kernel into dest, each reading the one
// before through `feedback` (see gpgpu::Kernel::iterate). When the context
// is timed, one timing line gives the time per pass over the series.
void iterateKernel(KernelSite& site, GpuArray& dest, const char* body, GpuArray& feedback,
                   int passes, const std::function<void(int)>& afterPass = {});
