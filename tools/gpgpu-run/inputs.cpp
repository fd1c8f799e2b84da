#include "tools/gpgpu-run/inputs.h"

#include <set>

#include "glsl/error.h"
#include "glsl/text.h"
#include "tools/gpgpu-run/fail.h"
#include "tools/gpgpu-run/names.h"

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

// Names: GLSL identifiers, each used once, no sampler clashing with another's
// scale uniform.
void bindNames(const Options& options, Inputs& inputs) {
  for (const std::string& text : options.inputs) {
    inputs.arrays.push_back(std::make_unique<Input>());
    inputs.arrays.back()->binding = parseBinding(text, "input");
  }
  inputs.output = parseBinding(options.output, "output");
  std::set<std::string> names;
  auto addName = [&](const std::string& name) {
    if (!names.insert(name).second) fail("the name " + quoted(name, SHOWN) + " is given twice");
  };
  for (const auto& input : inputs.arrays) addName(input->binding.name);
  addName(inputs.output.name);
  for (const std::string& name : names) {
    if (names.count(name + "Scale")) {
      fail("the name " + quoted(name + "Scale", SHOWN) + " clashes with the scale uniform of " +
           quoted(name, SHOWN));
    }
  }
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

// The output has the first input's shape unless --size gives one; a feedback
// input must have the output's shape, not only its number of texels.
void shapeOutput(const Options& options, Inputs& inputs) {
  inputs.grid = inputs.arrays[0]->grid;
  inputs.outputShape = inputs.arrays[0]->file.shape;
  if (options.width) {
    inputs.grid = {options.width, options.height};
    inputs.outputShape = {std::size_t(options.height), std::size_t(options.width), 4};
  }
  inputs.feedback = inputs.arrays.size();
  if (options.feedback.empty()) return;
  for (std::size_t i = 0; i < inputs.arrays.size(); i++) {
    if (inputs.arrays[i]->binding.name == options.feedback) inputs.feedback = i;
  }
  if (inputs.feedback == inputs.arrays.size()) {
    fail("--feedback " + quoted(options.feedback, SHOWN) + " is not the name of an input");
  }
  const std::vector<std::size_t>& shape = inputs.arrays[inputs.feedback]->file.shape;
  if (shape != inputs.outputShape) {
    fail("--feedback " + quoted(options.feedback, SHOWN) + " has the shape " +
         gpgpu::shapeText(shape) + " and the output " + quoted(inputs.output.name, SHOWN) + " " +
         gpgpu::shapeText(inputs.outputShape) +
         "; a pass's output can only feed an input of its own shape");
  }
}

}  // namespace

Inputs checkInputs(const Options& options) {
  Inputs inputs;
  bindNames(options, inputs);
  inputs.body = textOf(options.body, options.bodyFile, "kernel file");
  inputs.prelude = textOf(options.prelude, options.preludeFile, "prelude file");
  std::string problem = bodyError(inputs.body);
  if (!problem.empty()) fail(problem);
  openHeaders(inputs);
  shapeOutput(options, inputs);
  return inputs;
}

std::vector<std::unique_ptr<GpuArray>> uploadInputs(GpuContext& context, Inputs& inputs) {
  // One input at a time: its texture is made (GL refuses what it cannot hold
  // before any data is read), its data read straight into one host buffer,
  // uploaded, and the buffer freed. Nearest sampling never reads mip levels.
  std::vector<std::unique_ptr<GpuArray>> arrays;
  for (auto& input : inputs.arrays) {
    const std::string& name = input->binding.name;
    arrays.push_back(std::make_unique<GpuArray>(&context, name, input->grid.width,
                                                input->grid.height, nullptr, GL_RGBA32F_ARB,
                                                NO_MIPMAPS));
    std::unique_ptr<float[]> data = hostFloats(input->file.count, "input " + quoted(name, SHOWN));
    std::string error = readNpyData(input->file, data.get());
    if (!error.empty()) fail("input " + quoted(name, SHOWN) + ": " + quoted(error, SHOWN));
    arrays.back()->update(data.get());
  }
  inputs.arrays.clear();  // closes the files
  return arrays;
}
