#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "classic/global_names.h"
#include "classic/site.h"
#include "lib/array.h"
#include "lib/kernel.h"
#include "rules/grid.h"
#include "tools/gpgpu-run/npy.h"
#include "tools/gpgpu-run/options.h"

struct Binding {
  std::string name, path;
  // An output's element: as -o NAME=PATH:TYPE gives it, else the first
  // input's (set once the inputs' headers are read).
  gpgpu::Element element = gpgpu::Element::FLOAT32;
  bool elementGiven = false;
};

struct Input {
  Binding binding;
  NpyFile file;  // its header read and checked; the data is read on upload
  gpgpu::TexelGrid grid;
  gpgpu::Edge edge = gpgpu::Edge::CLAMP;
};

// What a run reads, checked before a GL context opens with the library's
// rules where it has them: the names, the kernel's text and parameters,
// every input's header against its file, and the inputs' grids against the
// outputs'.
struct Inputs {
  std::vector<std::unique_ptr<Input>> arrays;  // in the order given
  std::vector<Binding> outputs;                // in the order given: gl_FragData[i]
  std::string body, prelude, map;              // map: --map's body, or empty
  std::string glsl;                            // --glsl (gpgpu::KernelOptions::glsl)
  std::vector<gpgpu::Parameter> parameters;
  std::vector<std::string> resample;  // inputs sampled over the outputs' grid
  gpgpu::Values values;
  gpgpu::TexelGrid grid;                 // every output's
  std::vector<std::size_t> outputShape;  // the first input's, or of --size with its channels
  std::vector<std::size_t> feedback;     // for each output, the input it feeds, or arrays.size()
  std::size_t picture = 0;               // the output --png, --frames and --show take

  std::vector<std::string> inputNames() const;  // in the order given
  std::vector<std::string> outputNames() const;
};

Inputs checkInputs(const Options& options);

// Makes each input's array of its shape and element in `context` with its
// edges and uploads its data, in the order given, then closes the files.
std::vector<std::unique_ptr<gpgpu::Array>> uploadInputs(gpgpu::Context& context, Inputs& inputs);
