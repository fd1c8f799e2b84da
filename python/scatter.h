#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "lib/array.h"

// The histogram and scatter-add bindings (scatter.cpp), added to the module
// by PYBIND11_MODULE; `arrayOf` as for registerRandom (random.h).
void registerScatter(pybind11::module_& m, std::function<gpgpu::Array&(pybind11::handle)> arrayOf);
