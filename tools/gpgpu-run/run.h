#pragma once

#include <memory>
#include <vector>

#include "classic/global_names.h"
#include "classic/site.h"
#include "lib/array.h"
#include "lib/kernel.h"
#include "tools/gpgpu-run/inputs.h"
#include "tools/gpgpu-run/options.h"
#include "tools/gpgpu-run/outputs.h"

// The GL context of the run, headless (of --gl-api's API, else
// GPGPU_GL_API's) unless --show needs a window. Refuses (status 2) inputs or
// outputs that this GL cannot hold, before any data is read.
std::unique_ptr<gpgpu::Context> openContext(const Options& options, const Inputs& inputs);

// --gl-info: the headless context a run with these options would get, its
// gpgpu::glInfo lines on standard output.
void printGlInfo(const Options& options);

// The run's kernels, built before any data is read: what the library
// refuses only with GL at hand (more outputs than it draws at once) or
// what does not compile ends the run before it reads its inputs.
struct RunKernels {
  std::unique_ptr<gpgpu::Kernel> body;  // none with --reduce of the one input as it stands
  std::unique_ptr<gpgpu::Kernel> map;   // --map's, reading the inputs and then the outputs
};
RunKernels buildKernels(gpgpu::Context& context, const Options& options, const Inputs& inputs);

// The run's arrays on the GPU, each list in the order given.
struct RunArrays {
  std::vector<std::unique_ptr<gpgpu::Array>> inputs, outputs;
};

// Makes the outputs by the library's rule (gpgpu::newOutput): of the
// outputs' shape, each one that feeds an input with that input's edges (the
// two exchange storage between passes), left uncleared where the kernel
// writes every texel.
void makeOutputs(gpgpu::Context& context, const Inputs& inputs, const RunKernels& kernels,
                 RunArrays& arrays);

// Runs the kernel into the outputs: one pass, or --iterations passes
// feeding the --feedback inputs, writing the frames after their passes and
// printing the --reduce-every lines (ended early by --stop-below), then the
// --reduce line. With no outputs the kernel is only reduced, and with no
// kernel the one input.
void runPasses(const Options& options, const Inputs& inputs, RunKernels& kernels, RunArrays& arrays,
               const std::vector<Frame>& frames);
