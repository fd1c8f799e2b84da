#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gpu/array.h"
#include "gpu/grid.h"
#include "tools/gpgpu-run/npy.h"
#include "tools/gpgpu-run/options.h"

struct Binding {
  std::string name, path;
};

struct Input {
  Binding binding;
  NpyFile file;  // its header read and checked; the data is read on upload
  gpgpu::TexelGrid grid;
};

// What a run reads, checked before a GL context opens: the names, the
// kernel's text, every input's header against its file, and the output's
// shape against the feedback input's.
struct Inputs {
  std::vector<std::unique_ptr<Input>> arrays;  // in the order given
  Binding output;
  std::string body, prelude;
  gpgpu::TexelGrid grid;  // the output's
  std::vector<std::size_t> outputShape;
  std::size_t feedback = 0;  // the feedback input's index, or arrays.size() for none
};

Inputs checkInputs(const Options& options);

// Makes each input's array in `context` and uploads its data, in the order
// given, then closes the files (`inputs.arrays` is left empty).
std::vector<std::unique_ptr<GpuArray>> uploadInputs(GpuContext& context, Inputs& inputs);
