#pragma once

#include <memory>
#include <vector>

#include "gpu/array.h"
#include "tools/gpgpu-run/inputs.h"
#include "tools/gpgpu-run/options.h"
#include "tools/gpgpu-run/outputs.h"

// The GL context of the run, headless unless --show needs a window, with the
// run's prelude and timing. Refuses (status 2) inputs or an output that this
// GL cannot hold, before any data is read.
std::unique_ptr<GpuContext> openContext(const Options& options, const Inputs& inputs);

// Runs the kernel into `result`: one pass, or --iterations passes feeding
// the --feedback input, writing the frames after their passes.
void runPasses(const Options& options, const Inputs& inputs,
               std::vector<std::unique_ptr<GpuArray>>& arrays, GpuArray& result,
               const std::vector<Frame>& frames);
