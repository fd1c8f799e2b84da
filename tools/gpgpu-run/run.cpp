#include "tools/gpgpu-run/run.h"

#include <GL/glew.h>

#include <functional>

#include "glsl/text.h"
#include "gpu/kernel.h"
#include "tools/gpgpu-run/fail.h"
#include "window/headless.h"

using gpgpu::quoted;

namespace {

// What this GL cannot hold, refused as bad input before any array is made: a
// side above its largest texture, or more inputs than it has texture units.
void checkLimits(const Inputs& inputs) {
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  auto checkSize = [&](const std::string& what, gpgpu::TexelGrid grid) {
    if (grid.width > maxSize || grid.height > maxSize) {
      fail(what + " is " + std::to_string(grid.width) + "x" + std::to_string(grid.height) +
           " texels; this OpenGL's GL_MAX_TEXTURE_SIZE is " + std::to_string(maxSize));
    }
  };
  for (const auto& input : inputs.arrays) {
    checkSize("input " + quoted(input->binding.name, SHOWN), input->grid);
  }
  checkSize("output " + quoted(inputs.output.name, SHOWN), inputs.grid);
  GLint units = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  if (inputs.arrays.size() > std::size_t(units)) {
    fail(std::to_string(inputs.arrays.size()) + " inputs are more than this OpenGL's " +
         std::to_string(units) + " texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)");
  }
}

}  // namespace

std::unique_ptr<GpuContext> openContext(const Options& options, const Inputs& inputs) {
  if (!options.show) {
    std::string failure = initHeadless();
    if (!failure.empty()) fail(failure);
  }
  auto context = std::make_unique<GpuContext>(options.show ? WINDOW : HEADLESS);
  checkLimits(inputs);
  context->timed = options.timed;
  context->prelude = inputs.prelude;
  return context;
}

void runPasses(const Options& options, const Inputs& inputs,
               std::vector<std::unique_ptr<GpuArray>>& arrays, GpuArray& result,
               const std::vector<Frame>& frames) {
  static KernelSite site;
  if (options.feedback.empty() && frames.empty()) {
    runKernel(site, result, inputs.body.c_str());
    return;
  }
  // Without --feedback there is one pass (the options were checked), which
  // exchanges nothing: the first input stands in as the feedback array.
  GpuArray& feedback = *arrays[inputs.feedback < arrays.size() ? inputs.feedback : 0];
  std::unique_ptr<float[]> room;
  std::size_t next = 0;
  auto writeFrames = [&](int pass) {
    if (next < frames.size() && frames[next].pass == pass) {
      writeFrame(result, frames[next++].path, room);
    }
  };
  // Without frames no callback: a timed series is then timed whole.
  iterateKernel(site, result, inputs.body.c_str(), feedback, options.iterations,
                frames.empty() ? std::function<void(int)>() : writeFrames);
}
