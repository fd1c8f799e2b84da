#pragma once

#include <memory>
#include <vector>

#include "gpu/array.h"
#include "tools/gpgpu-run/inputs.h"
#include "tools/gpgpu-run/options.h"
#include "tools/gpgpu-run/outputs.h"

// The GL context of the run, headless unless --show needs a window.
// Refuses (status 2) inputs or outputs that this GL cannot hold, before any
// data is read.
std::unique_ptr<GpuContext> openContext(const Options& options, const Inputs& inputs);

// The run's arrays on the GPU, each list in the order given.
struct RunArrays {
  std::vector<std::unique_ptr<GpuArray>> inputs, outputs;
};

// Makes the outputs, each one that feeds an input with that input's edges
// (the two exchange storage between passes).
void makeOutputs(GpuContext& context, const Inputs& inputs, RunArrays& arrays);

// Runs the kernel into the outputs: one pass, or --iterations passes
// feeding the --feedback inputs, writing the frames after their passes and
// printing the --reduce-every lines (ended early by --stop-below), then the
// --reduce line. With no outputs the kernel is only reduced, and with no
// kernel the one input.
void runPasses(const Options& options, const Inputs& inputs, RunArrays& arrays,
               const std::vector<Frame>& frames);
