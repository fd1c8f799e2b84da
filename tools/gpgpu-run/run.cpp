#include "tools/gpgpu-run/run.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

#include "classic/global_names.h"
#include "classic/timing.h"
#include "classic/window.h"
#include "gl/context.h"
#include "lib/reduce.h"
#include "rules/calls.h"
#include "rules/dialect.h"
#include "rules/text.h"
#include "tools/gpgpu-run/fail.h"
#include "tools/gpgpu-run/progress.h"

using gpgpu::quoted;

namespace {

// What this GL cannot hold, refused as bad input by the library's rule
// before any array is made.
void checkLimits(const Inputs& inputs, const gpgpu::GlState& gl) {
  std::vector<gpgpu::Texels> in, out;
  for (const auto& input : inputs.arrays) {
    in.push_back({input->binding.name, input->grid.width, input->grid.height});
  }
  for (const Binding& output : inputs.outputs) {
    out.push_back({output.name, inputs.grid.width, inputs.grid.height});
  }
  try {
    gpgpu::checkLimits({gl.maxTextureSize, gl.fragmentUnits, gl.maxDrawBuffers}, in, out);
  } catch (const gpgpu::Error& refused) {
    fail(refused.what());
  }
}

// The values of a reduction, one a channel, NaN as NumPy prints it whatever its sign.
std::string valuesText(const std::vector<float>& values) {
  std::string text;
  for (float v : values) {
    char number[32];
    std::snprintf(number, sizeof number, "%.9g", double(v));
    text += (text.empty() ? "" : " ") + std::string(std::isnan(v) ? "nan" : number);
  }
  return text;
}

// The kernel of `body` over the inputs writing the named outputs; or, for
// a map (`writes` false), reading the inputs and then the outputs.
std::unique_ptr<gpgpu::Kernel> makeKernel(gpgpu::Context& context, const std::string& body,
                                          const Inputs& inputs, bool writes) {
  std::vector<std::string> names = inputs.inputNames(), outputs = inputs.outputNames();
  if (!writes) names.insert(names.end(), outputs.begin(), outputs.end());
  gpgpu::KernelOptions options;
  options.prelude = inputs.prelude;
  options.parameters = inputs.parameters;
  options.resample = inputs.resample;
  options.glsl = inputs.glsl;
  if (writes) options.outputs = outputs;
  return std::make_unique<gpgpu::Kernel>(context, body, names, options);
}

// Everything a pass does besides drawing: frames, --reduce-every lines and
// their stop, the progress line.
class AfterPass {
 public:
  AfterPass(const Options& options, const Inputs& inputs, RunArrays& arrays, gpgpu::Kernel* map,
            const std::vector<Frame>& frames, gpgpu::Reducer& reducer)
      : options_(options), inputs_(inputs), frames_(frames), reducer_(reducer), map_(map) {
    for (auto& output : arrays.outputs) outputs_.push_back(output.get());
    for (auto& input : arrays.inputs) kernelInputs_.push_back(input.get());
    bound_ = kernelInputs_;
    bound_.insert(bound_.end(), outputs_.begin(), outputs_.end());
    if (options.reduceEvery) {
      stop_.emplace(options.reduceEveryOp, options.reduceEvery, options.stop, options.stopBelow);
    }
  }

  const gpgpu::Arrays& outputs() const { return outputs_; }
  const gpgpu::Arrays& inputs() const { return kernelInputs_; }  // the kernel's

  // Whether the passes need it at all: without it, a timed series is timed whole.
  bool needed(bool progress) const { return progress || !frames_.empty() || options_.reduceEvery; }

  // Whether one pass is all there is to run, with nothing to do after it.
  bool single() const {
    return options_.iterations == 1 && frames_.empty() && !options_.reduceEvery;
  }

  // Whether the run goes on after this pass.
  bool operator()(int pass) {
    if (next_ < frames_.size() && frames_[next_].pass == pass) {
      writeFrame(*outputs_[inputs_.picture], frames_[next_++].path);
    }
    bool goOn = !(stop_ && stop_->due(pass)) || reduce(pass);
    showProgress(pass);
    return goOn;
  }

 private:
  // Prints the pass's line; false once it is below --stop-below. The map
  // reads passNumber as the pass it follows.
  bool reduce(int pass) {
    gpgpu::ReduceOp op = stop_->op;
    gpgpu::Place place;
    place.firstPass = pass;
    std::vector<float> values =
        map_ ? reducer_.reduceMap(*map_, inputs_.grid, op, bound_, inputs_.values, place)
             : reducer_.reduceArray(*outputs_[0], op);
    hideProgress();
    std::printf("%d %s\n", pass, valuesText(values).c_str());
    std::fflush(stdout);
    return stop_->goesOn(values);
  }

  const Options& options_;
  const Inputs& inputs_;
  const std::vector<Frame>& frames_;
  gpgpu::Reducer& reducer_;
  gpgpu::Kernel* map_;                            // null: the first output is reduced
  gpgpu::Arrays outputs_, kernelInputs_, bound_;  // bound_: the map's, inputs then outputs
  std::size_t next_ = 0;                          // the next frame
  std::optional<gpgpu::ReduceStop> stop_;         // --reduce-every's, with --stop-below
};

// The kernel's passes into the outputs, as many as asked or until stopped.
void drawPasses(const Options& options, const Inputs& inputs, RunArrays& arrays,
                gpgpu::Kernel& kernel, AfterPass& after) {
  const gpgpu::Arrays& outputs = after.outputs();
  int width = outputs[0]->width, height = outputs[0]->height;
  if (after.single()) {
    if (options.timed) {
      printTiming(kernel.time(outputs, after.inputs(), inputs.values), width, height);
    } else {
      kernel.run(outputs, after.inputs(), inputs.values);
    }
    return;
  }
  bool progress = startProgress(options.iterations);
  gpgpu::Arrays feedback;
  for (std::size_t fed : inputs.feedback) {
    feedback.push_back(fed < arrays.inputs.size() ? arrays.inputs[fed].get() : nullptr);
  }
  std::function<bool(int)> afterPass;
  if (after.needed(progress)) afterPass = std::ref(after);
  // A run that --stop-below ends is timed over the passes it ran.
  double perPass = kernel.iterate(outputs, feedback, options.iterations, after.inputs(),
                                  inputs.values, afterPass, options.timed);
  endProgress();
  if (options.timed) printTiming(perPass, width, height);
}

// The headless context of `apiName` (empty: GPGPU_GL_API's choice). It goes
// with the run's context, before exit: the driver's threads are joined
// then, not left running through the exit handlers. A machine that cannot
// give it, or a GPGPU_GL_API that names no API, is refused as bad input:
// one line, naming the API and why.
std::unique_ptr<gpgpu::Context> openHeadless(const std::string& apiName) {
  try {
    gpgpu::GlApi api = apiName.empty() ? gpgpu::glApiFromEnvironment() : gpgpu::glApiNamed(apiName);
    return std::make_unique<gpgpu::Context>(gpgpu::HEADLESS, "", api);
  } catch (const gpgpu::Error& refused) {
    fail(refused.what());
  }
}

}  // namespace

std::unique_ptr<gpgpu::Context> openContext(const Options& options, const Inputs& inputs) {
  // The window is the original API's, which the library opens once let.
  if (options.show) enableWindows();
  auto context =
      options.show ? std::make_unique<gpgpu::Context>(gpgpu::WINDOW) : openHeadless(options.glApi);
  checkLimits(inputs, context->gl());
  return context;
}

void printGlInfo(const Options& options) {
  std::unique_ptr<gpgpu::Context> context = openHeadless(options.glApi);
  std::fputs(gpgpu::glInfo(*context).text().c_str(), stdout);
}

RunKernels buildKernels(gpgpu::Context& context, const Options& options, const Inputs& inputs) {
  RunKernels kernels;
  if (options.kernelGiven) kernels.body = makeKernel(context, inputs.body, inputs, true);
  if (!inputs.map.empty()) kernels.map = makeKernel(context, inputs.map, inputs, false);
  return kernels;
}

void makeOutputs(gpgpu::Context& context, const Inputs& inputs, const RunKernels& kernels,
                 RunArrays& arrays) {
  auto like = [](const Input& input) {
    return gpgpu::ArrayLike{input.binding.name, input.file.shape, input.file.element, input.edge};
  };
  const bool writesAll = kernels.body && kernels.body->writesEveryTexel();
  for (std::size_t i = 0; i < inputs.outputs.size(); i++) {
    const Binding& output = inputs.outputs[i];
    std::size_t fed = inputs.feedback[i];
    std::optional<gpgpu::ArrayLike> fedInput;
    if (fed < inputs.arrays.size()) fedInput = like(*inputs.arrays[fed]);
    gpgpu::NewOutput made = gpgpu::newOutput(writesAll, fedInput, inputs.outputShape,
                                             like(*inputs.arrays[0]), output.element);
    arrays.outputs.push_back(
        made.clear ? std::make_unique<gpgpu::Array>(&context, output.name, made.shape, made.element)
                   : std::make_unique<gpgpu::Array>(&context, output.name, made.shape, made.element,
                                                    gpgpu::Array::Uncleared{}));
    arrays.outputs.back()->setEdge(made.edge);
  }
}

void runPasses(const Options& options, const Inputs& inputs, RunKernels& kernels, RunArrays& arrays,
               const std::vector<Frame>& frames) {
  gpgpu::Context& context = arrays.inputs[0]->liveContext();
  gpgpu::Reducer reducer(context);
  // One number a channel of the array reduced, in its own units (a uint8
  // array's as 0 to 255); a body's result with no output as the floats it writes.
  auto printReduction = [&](const std::vector<float>& values) {
    std::printf("%s\n", valuesText(values).c_str());
  };
  gpgpu::ReduceOp op =
      options.reduce.empty() ? gpgpu::ReduceOp::SUM : gpgpu::reduceOpNamed(options.reduce);
  if (!kernels.body) {
    printReduction(reducer.reduceArray(*arrays.inputs[0], op));
    return;
  }
  AfterPass after(options, inputs, arrays, kernels.map.get(), frames, reducer);
  if (arrays.outputs.empty()) {
    printReduction(
        reducer.reduceMap(*kernels.body, inputs.grid, op, after.inputs(), inputs.values));
    return;
  }
  drawPasses(options, inputs, arrays, *kernels.body, after);
  if (!options.reduce.empty()) printReduction(reducer.reduceArray(*after.outputs()[0], op));
}
