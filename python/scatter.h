#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "lib/array.h"
#include "lib/scatter.h"

// The histogram and scatter-add bindings (scatter.cpp), added to the module
// by PYBIND11_MODULE; `arrayOf` as for registerRandom (random.h), and
// `scatterOf` the Scatter its context keeps (built once, dropped with it).
void registerScatter(pybind11::module_& m, std::function<gpgpu::Array&(pybind11::handle)> arrayOf,
                     std::function<gpgpu::Scatter&(pybind11::handle)> scatterOf);
