#include "tools/gpgpu-run/inputs.h"

#include <algorithm>
#include <set>

#include "glsl/error.h"
#include "glsl/text.h"
#include "tools/gpgpu-run/fail.h"
#include "tools/gpgpu-run/names.h"
#include "tools/gpgpu-run/params.h"

using gpgpu::quoted;

namespace {

Binding parseBinding(const std::string& text, const char* what) {
  std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals + 1 == text.size()) {
    fail(std::string(what) + " " + quoted(text, SHOWN) + " is not NAME=PATH.npy");
  }
  Binding binding{text.substr(0, equals), text.substr(equals + 1)};
  std::string error = nameError(binding.name);
  if (!error.empty()) fail(std::string(what) + " " + quoted(text, SHOWN) + ": " + error);
  return binding;
}

// Every name the kernel declares: GLSL identifiers, each used once, none
// clashing with what the kernel itself declares for an array (its scale
// uniform), an output (its out_ macro) or the pass number.
void checkNames(const Inputs& inputs) {
  std::set<std::string> names;
  auto addName = [&](const std::string& name) {
    if (!names.insert(name).second) fail("the name " + quoted(name, SHOWN) + " is given twice");
  };
  for (const auto& input : inputs.arrays) addName(input->binding.name);
  for (const Binding& output : inputs.outputs) addName(output.name);
  for (const gpgpu::Parameter& p : inputs.parameters) addName(p.name);
  if (names.count(gpgpu::PASS_PARAMETER)) {
    fail(std::string("the name '") + gpgpu::PASS_PARAMETER +
         "' is the kernel's own: the number of the pass");
  }
  for (const std::string& name : names) {
    if (names.count(name + "Scale")) {
      fail("the name " + quoted(name + "Scale", SHOWN) + " clashes with the scale uniform of " +
           quoted(name, SHOWN));
    }
  }
  for (const Binding& output : inputs.outputs) {
    if (names.count("out_" + output.name)) {
      fail("the name " + quoted("out_" + output.name, SHOWN) + " clashes with the output " +
           quoted(output.name, SHOWN) + ", which the body writes by that name");
    }
  }
}

void bindNames(const Options& options, Inputs& inputs) {
  for (const std::string& text : options.inputs) {
    inputs.arrays.push_back(std::make_unique<Input>());
    inputs.arrays.back()->binding = parseBinding(text, "input");
  }
  for (const std::string& text : options.outputs) {
    inputs.outputs.push_back(parseBinding(text, "output"));
  }
  for (const Param& param : parseParams(options)) {
    std::string error = nameError(param.declared.name, "parameter");
    if (!error.empty()) fail(param.given + ": " + error);
    inputs.parameters.push_back(param.declared);
    inputs.values.emplace(param.declared.name, param.value);
  }
  checkNames(inputs);
}

// The text of an option, or of the file it names: a regular file only, so
// that a FIFO is refused instead of waited on.
std::string textOf(const std::string& text, const std::string& path, const char* what) {
  if (path.empty()) return text;
  std::string read;
  std::string why = gpgpu::readRegularFile(path, read);
  if (!why.empty()) {
    fail(std::string(what) + " " + quoted(path, SHOWN) + " cannot be read (" + why + ")");
  }
  return read;
}

// Every input's header, checked against its file, before any data is read.
void openHeaders(Inputs& inputs) {
  for (auto& input : inputs.arrays) {
    const std::string& path = input->binding.path;
    std::string error = openNpyFile(path, input->file);
    if (error.empty()) {
      try {
        input->grid = gpgpu::texelGrid(input->file.shape);
      } catch (const gpgpu::Error& refused) {
        error = refused.what();
      }
    }
    if (!error.empty()) {
      // The reader's errors start with the path as it is; the message quotes it.
      fail("input " + quoted(input->binding.name, SHOWN) + ": " +
           (error.rfind(path, 0) == 0 ? quoted(path, SHOWN) + error.substr(path.size())
                                      : quoted(path, SHOWN) + ": " + error));
    }
  }
}

std::size_t inputNamed(const Inputs& inputs, const std::string& name) {
  std::size_t i = 0;
  while (i < inputs.arrays.size() && inputs.arrays[i]->binding.name != name) i++;
  return i;
}

std::size_t outputNamed(const Inputs& inputs, const std::string& name) {
  std::size_t i = 0;
  while (i < inputs.outputs.size() && inputs.outputs[i].name != name) i++;
  return i;
}

// Each --feedback OUT=IN (or IN alone, with one output): an output, an
// input of the output's own shape, neither of them in another pair.
void pairFeedback(const Options& options, Inputs& inputs) {
  std::size_t none = inputs.arrays.size();
  inputs.feedback.assign(inputs.outputs.size(), none);
  for (const std::string& text : options.feedback) {
    std::string named = "--feedback " + quoted(text, SHOWN);
    std::size_t equals = text.find('=');
    if (equals == std::string::npos && inputs.outputs.size() != 1) {
      fail(named + " names no output: with several outputs give OUT=IN");
    }
    std::string out = equals == std::string::npos ? inputs.outputs[0].name : text.substr(0, equals);
    std::string in = equals == std::string::npos ? text : text.substr(equals + 1);
    std::string what = equals == std::string::npos ? named : named + ": " + quoted(in, SHOWN);
    std::size_t o = outputNamed(inputs, out), i = inputNamed(inputs, in);
    if (o == inputs.outputs.size()) {
      fail(named + ": " + quoted(out, SHOWN) + " is not the name of an output");
    }
    if (i == none) fail(what + " is not the name of an input");
    if (inputs.feedback[o] != none)
      fail(named + ": the output " + quoted(out, SHOWN) + " already feeds an input");
    if (std::count(inputs.feedback.begin(), inputs.feedback.end(), i)) {
      fail(named + ": another output already feeds " + quoted(in, SHOWN));
    }
    const std::vector<std::size_t>& shape = inputs.arrays[i]->file.shape;
    if (shape != inputs.outputShape) {
      fail(what + " has the shape " + gpgpu::shapeText(shape) + " and the output " +
           quoted(out, SHOWN) + " " + gpgpu::shapeText(inputs.outputShape) +
           "; a pass's output can only feed an input of its own shape");
    }
    inputs.feedback[o] = i;
  }
}

// --edges NAME=MODE, once for each input at most.
void setEdges(const Options& options, Inputs& inputs) {
  std::set<std::size_t> given;
  for (const std::string& text : options.edges) {
    std::string named = "--edges " + quoted(text, SHOWN);
    std::size_t equals = text.find('=');
    if (equals == std::string::npos) fail(named + " is not NAME=MODE");
    std::string name = text.substr(0, equals), mode = text.substr(equals + 1);
    std::size_t i = inputNamed(inputs, name);
    if (i == inputs.arrays.size()) {
      fail(named + ": " + quoted(name, SHOWN) + " is not the name of an input");
    }
    if (!given.insert(i).second)
      fail(named + ": the edges of " + quoted(name, SHOWN) + " are given twice");
    try {
      inputs.arrays[i]->edge = gpgpu::edgeNamed(mode);
    } catch (const gpgpu::Error&) {
      fail(named + ": " + quoted(mode, SHOWN) +
           " is not an edge mode: give clamp, wrap, mirror or zero");
    }
  }
}

// An input on another texel grid than the output's is a mistake unless
// --resample says it is meant to be sampled over the output.
void checkGrids(const Options& options, Inputs& inputs) {
  std::set<std::size_t> resampled;
  for (const std::string& name : options.resample) {
    std::size_t i = inputNamed(inputs, name);
    if (i == inputs.arrays.size()) {
      fail("--resample " + quoted(name, SHOWN) + " is not the name of an input");
    }
    resampled.insert(i);
  }
  inputs.resample = options.resample;
  std::string output =
      inputs.outputs.empty() ? "the output" : "the output " + quoted(inputs.outputs[0].name, SHOWN);
  for (std::size_t i = 0; i < inputs.arrays.size(); i++) {
    const Input& input = *inputs.arrays[i];
    if (resampled.count(i) ||
        (input.grid.width == inputs.grid.width && input.grid.height == inputs.grid.height)) {
      continue;
    }
    fail("input " + quoted(input.binding.name, SHOWN) + " has the shape " +
         gpgpu::shapeText(input.file.shape) + " and " + output + " " +
         gpgpu::shapeText(inputs.outputShape) + ", on other texel grids; give --resample " +
         input.binding.name + " to sample it over the output (nearest texel)");
  }
}

// The outputs have the first input's shape unless --size gives one.
void shapeOutput(const Options& options, Inputs& inputs) {
  inputs.grid = inputs.arrays[0]->grid;
  inputs.outputShape = inputs.arrays[0]->file.shape;
  if (options.width) {
    inputs.grid = {options.width, options.height, std::size_t(4) * options.width * options.height};
    inputs.outputShape = {std::size_t(options.height), std::size_t(options.width), 4};
  }
  if (!options.pngOutput.empty()) {
    inputs.picture = outputNamed(inputs, options.pngOutput);
    if (inputs.picture == inputs.outputs.size()) {
      fail("--png-output " + quoted(options.pngOutput, SHOWN) + " is not the name of an output");
    }
  }
}

}  // namespace

Inputs checkInputs(const Options& options) {
  Inputs inputs;
  bindNames(options, inputs);
  inputs.body = textOf(options.body, options.bodyFile, "kernel file");
  inputs.prelude = textOf(options.prelude, options.preludeFile, "prelude file");
  inputs.map = options.map;
  std::vector<std::string> outputNames;
  for (const Binding& output : inputs.outputs) outputNames.push_back(output.name);
  std::string problem = options.kernelGiven ? bodyError(inputs.body, outputNames) : "";
  if (problem.empty() && !inputs.map.empty()) {
    problem = bodyError(inputs.map);
    if (!problem.empty()) problem = "--map: " + problem;
  }
  if (!problem.empty()) fail(problem);
  openHeaders(inputs);
  shapeOutput(options, inputs);
  pairFeedback(options, inputs);
  setEdges(options, inputs);
  if (options.kernelGiven) checkGrids(options, inputs);
  return inputs;
}

std::vector<std::unique_ptr<GpuArray>> uploadInputs(GpuContext& context, Inputs& inputs) {
  // One input at a time: its texture is made (GL refuses what it cannot hold
  // before any data is read), its data read straight into one host buffer,
  // uploaded, and the buffer freed. Nearest sampling never reads mip levels.
  std::vector<std::unique_ptr<GpuArray>> arrays;
  for (auto& input : inputs.arrays) {
    const std::string& name = input->binding.name;
    const gpgpu::TexelGrid& grid = input->grid;
    arrays.push_back(std::make_unique<GpuArray>(&context, name, grid.width, grid.height, nullptr,
                                                GL_RGBA32F_ARB, NO_MIPMAPS));
    arrays.back()->setEdge(input->edge);
    std::string what = "input " + quoted(name, SHOWN);
    std::unique_ptr<float[]> data = hostFloats(grid.texelFloats(), what);
    std::fill(data.get() + grid.floats, data.get() + grid.texelFloats(), 0.0f);
    std::size_t beyond = 0;
    std::string error = readNpyData(input->file, data.get(), &beyond);
    if (!error.empty()) fail(what + ": " + quoted(error, SHOWN));
    if (beyond) {
      warn(what + ": " + std::to_string(beyond) +
           (beyond == 1 ? " float64 value is beyond float32's range and becomes +-inf"
                        : " float64 values are beyond float32's range and become +-inf"));
    }
    arrays.back()->update(data.get());
    input->file.close();
  }
  return arrays;
}
