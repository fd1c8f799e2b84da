#pragma once

// gpgpu.ndimage's calls (ndimage.cpp), registered in the module by core.cpp,
// which alone knows how a Python array holds its GPU array.

#include <pybind11/pybind11.h>

#include <functional>

#include "lib/array.h"

// The live GPU array of a gpgpu._core.Array, on its context's thread
// (refused otherwise, as every call of the module is).
using ArrayOfHandle = std::function<gpgpu::Array&(pybind11::handle)>;

void bindNdimage(pybind11::module_& m, ArrayOfHandle arrayOf);
