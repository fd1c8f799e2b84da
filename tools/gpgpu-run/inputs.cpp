#include "tools/gpgpu-run/inputs.h"

#include <algorithm>
#include <optional>
#include <set>

#include "rules/calls.h"
#include "rules/error.h"
#include "rules/grid.h"
#include "rules/names.h"
#include "rules/text.h"
#include "tools/gpgpu-run/fail.h"
#include "tools/gpgpu-run/params.h"

using gpgpu::quoted;

namespace {

Binding parseBinding(const std::string& text, const char* what) {
  std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals + 1 == text.size()) {
    fail(std::string(what) + " " + quoted(text, SHOWN) + " is not NAME=PATH.npy");
  }
  Binding binding{text.substr(0, equals), text.substr(equals + 1)};
  std::string problem = gpgpu::nameProblem(binding.name, what);
  if (!problem.empty()) fail(std::string(what) + " " + quoted(text, SHOWN) + ": " + problem);
  return binding;
}

// An output's NAME=PATH, or NAME=PATH:TYPE with TYPE an element's name (the
// library's, and refused with its sentence). A colon starts the TYPE only
// when what follows it holds no '/' or '.', so that a path with a colon of
// its own ("run:2/out.npy", "a:b.npy") is still a path.
// Without NAME= the output is the one-output kernel's `result`.
Binding parseOutput(const std::string& text) {
  Binding binding = text.find('=') == std::string::npos ? parseBinding("result=" + text, "output")
                                                        : parseBinding(text, "output");
  std::size_t colon = binding.path.rfind(':');
  if (colon != std::string::npos && colon != 0 && colon + 1 != binding.path.size() &&
      binding.path.find_first_of("/.", colon) == std::string::npos) {
    try {
      binding.element = gpgpu::elementNamed(binding.path.substr(colon + 1));
    } catch (const gpgpu::Error& refused) {
      fail("output " + quoted(text, SHOWN) + ": " + refused.what());
    }
    binding.elementGiven = true;
    binding.path.resize(colon);
  }
  return binding;
}

// Every name the kernel declares, each one first on its own with the option
// it came in, then all of them together: the library's rules of a kernel's
// names (gpgpu::checkKernelNames: none given twice, none clashing with what
// the kernel declares for another), checked here before the GL context opens.
void bindNames(const Options& options, Inputs& inputs) {
  for (const std::string& text : options.inputs) {
    inputs.arrays.push_back(std::make_unique<Input>());
    inputs.arrays.back()->binding = parseBinding(text, "input");
  }
  for (const std::string& text : options.outputs) inputs.outputs.push_back(parseOutput(text));
  for (const Param& param : parseParams(options)) {
    std::string problem = gpgpu::nameProblem(param.declared.name, "parameter");
    if (!problem.empty()) fail(param.given + ": " + problem);
    inputs.parameters.push_back(param.declared);
    inputs.values.emplace(param.declared.name, param.value);
  }
  try {
    gpgpu::checkKernelNames(inputs.inputNames(), inputs.parameters, inputs.outputNames());
  } catch (const gpgpu::Error& refused) {
    fail(refused.what());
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

// Each --feedback OUT=IN (or IN alone, with one output), paired by the
// library's rules one at a time, so that a refusal names the option it is
// about; with several passes at least one is needed.
void pairFeedback(const Options& options, Inputs& inputs) {
  const std::vector<std::string> inputNames = inputs.inputNames(),
                                 outputNames = inputs.outputNames();
  std::size_t none = inputs.arrays.size();
  inputs.feedback.assign(inputs.outputs.size(), none);
  if (options.iterations > 1 && options.feedback.empty()) {
    try {
      gpgpu::pairFeedback(outputNames, inputNames, {});
    } catch (const gpgpu::Error& refused) {
      fail("--iterations " + std::to_string(options.iterations) + ": " + refused.what() +
           " (--feedback NAME)");
    }
  }
  gpgpu::FeedbackPairs pairs;
  for (const std::string& text : options.feedback) {
    std::string named = "--feedback " + quoted(text, SHOWN);
    std::size_t equals = text.find('=');
    if (equals == std::string::npos && inputs.outputs.size() != 1) {
      fail(named + " names no output: with several outputs give OUT=IN");
    }
    std::string out = equals == std::string::npos ? inputs.outputs[0].name : text.substr(0, equals);
    std::string in = equals == std::string::npos ? text : text.substr(equals + 1);
    pairs.emplace_back(out, in);
    try {
      std::vector<std::size_t> fed = gpgpu::pairFeedback(outputNames, inputNames, pairs);
      std::size_t o = outputNamed(inputs, out), i = fed[o];
      const Input& input = *inputs.arrays[i];
      gpgpu::checkFeedback({out, inputs.outputShape, inputs.outputs[o].element, gpgpu::Edge::CLAMP},
                           {in, input.file.shape, input.file.element, input.edge});
      inputs.feedback[o] = i;
    } catch (const gpgpu::Error& refused) {
      // An input of the output's shape and another element: the option
      // that gives the output the input's element.
      std::string line = named + ": " + refused.what();
      std::size_t o = outputNamed(inputs, out), i = inputNamed(inputs, in);
      if (o < inputs.outputs.size() && i < none) {
        const NpyFile& file = inputs.arrays[i]->file;
        if (file.shape == inputs.outputShape && file.element != inputs.outputs[o].element) {
          line += " (-o " + out + "=PATH:" + gpgpu::elementName(file.element) + ")";
        }
      }
      fail(line);
    }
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
    } catch (const gpgpu::Error& refused) {
      fail(named + ": " + refused.what());
    }
  }
}

// The library's grid rule (gpgpu::checkInputGrid), before the GL context
// opens: an input on another texel grid than the outputs' is a mistake
// unless --resample names it, to be sampled over them.
void checkGrids(const Options& options, Inputs& inputs) {
  for (const std::string& name : options.resample) {
    if (inputNamed(inputs, name) == inputs.arrays.size()) {
      fail("--resample " + quoted(name, SHOWN) + " is not the name of an input");
    }
  }
  inputs.resample = options.resample;
  std::string output = inputs.outputs.empty() ? gpgpu::DEFAULT_OUTPUT : inputs.outputs[0].name;
  std::vector<gpgpu::Texels> read;
  for (const auto& input : inputs.arrays) {
    const std::string& name = input->binding.name;
    if (!std::count(inputs.resample.begin(), inputs.resample.end(), name)) {
      read.push_back({name, input->grid.width, input->grid.height});
    }
  }
  try {
    gpgpu::checkOutputGrid(read, {output, inputs.grid.width, inputs.grid.height});
  } catch (const gpgpu::Error& refused) {
    fail(refused.what() + std::string(" (--size, or --resample)"));
  }
  for (const auto& input : inputs.arrays) {
    const std::string& name = input->binding.name;
    if (std::count(inputs.resample.begin(), inputs.resample.end(), name)) continue;
    try {
      gpgpu::checkInputGrid(name, input->grid.width, input->grid.height, output, inputs.grid.width,
                            inputs.grid.height);
    } catch (const gpgpu::Error& refused) {
      fail(refused.what() + std::string(" (--resample ") + name + ")");
    }
  }
}

// The outputs are new arrays by the library's rule: of the first input's
// shape unless --size gives their rows and columns (with the first input's
// channels: four for a one-dimensional one), and of its element unless
// their own binding gives one.
void shapeOutput(const Options& options, Inputs& inputs) {
  const Input& first = *inputs.arrays[0];
  std::optional<std::vector<std::size_t>> size;
  if (options.width) {
    size = {std::size_t(options.height), std::size_t(options.width)};
    if (first.file.shape.size() != 2) size->push_back(std::size_t(first.grid.channels));
  }
  gpgpu::ArrayLike like{first.binding.name, first.file.shape, first.file.element, first.edge};
  for (Binding& output : inputs.outputs) {
    std::optional<gpgpu::Element> element;
    if (output.elementGiven) element = output.element;
    gpgpu::NewOutput made = gpgpu::newOutput(false, std::nullopt, size, like, element);
    inputs.outputShape = made.shape;
    output.element = made.element;
  }
  if (inputs.outputs.empty()) inputs.outputShape = size ? *size : first.file.shape;
  inputs.grid = gpgpu::texelGrid(inputs.outputShape);
  if (!options.pngOutput.empty()) {
    inputs.picture = outputNamed(inputs, options.pngOutput);
    if (inputs.picture == inputs.outputs.size()) {
      fail("--png-output " + quoted(options.pngOutput, SHOWN) + " is not the name of an output");
    }
  }
}

}  // namespace

std::vector<std::string> Inputs::inputNames() const {
  std::vector<std::string> names;
  for (const auto& input : arrays) names.push_back(input->binding.name);
  return names;
}

std::vector<std::string> Inputs::outputNames() const {
  std::vector<std::string> names;
  for (const Binding& output : outputs) names.push_back(output.name);
  return names;
}

Inputs checkInputs(const Options& options) {
  Inputs inputs;
  bindNames(options, inputs);
  inputs.body = textOf(options.body, options.bodyFile, "kernel file");
  inputs.prelude = textOf(options.prelude, options.preludeFile, "prelude file");
  inputs.glsl = options.glsl;
  inputs.map = options.map;
  std::vector<std::string> outputs = inputs.outputNames();
  std::string problem =
      options.kernelGiven ? gpgpu::bodyProblem(inputs.body, inputs.prelude, outputs.size(), outputs)
                          : "";
  if (!problem.empty()) fail(problem);
  // The map writes one result, and reads the outputs as inputs.
  problem = inputs.map.empty() ? "" : gpgpu::bodyProblem(inputs.map, inputs.prelude, 1, {});
  if (!problem.empty()) fail("--map: " + problem);
  openHeaders(inputs);
  shapeOutput(options, inputs);
  pairFeedback(options, inputs);
  setEdges(options, inputs);
  if (options.kernelGiven) checkGrids(options, inputs);
  return inputs;
}

std::vector<std::unique_ptr<gpgpu::Array>> uploadInputs(gpgpu::Context& context, Inputs& inputs) {
  // One input at a time: its array is made (GL refuses what it cannot hold
  // before any data is read), its own values read straight into one host
  // buffer and uploaded (the library puts zeros after them on the grid),
  // and the buffer freed.
  std::vector<std::unique_ptr<gpgpu::Array>> arrays;
  for (auto& input : inputs.arrays) {
    const std::string& name = input->binding.name;
    gpgpu::Element element = input->file.element;
    arrays.push_back(std::make_unique<gpgpu::Array>(&context, name, input->file.shape, element));
    arrays.back()->setEdge(input->edge);
    std::string what = "input " + quoted(name, SHOWN);
    std::unique_ptr<unsigned char[]> data =
        hostBytes(input->grid.values * gpgpu::elementBytes(element), what);
    std::string error = readNpyData(input->file, data.get());
    if (!error.empty()) fail(what + ": " + quoted(error, SHOWN));
    arrays.back()->writeValues(data.get());
    input->file.close();
  }
  return arrays;
}
