#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "lib/array.h"

// The random numbers' bindings (random.cpp), added to the module by
// PYBIND11_MODULE; `arrayOf` gives the living gpgpu::Array of a bound Array's
// core, refusing as every other call does (a closed context, another thread).
void registerRandom(pybind11::module_& m, std::function<gpgpu::Array&(pybind11::handle)> arrayOf);
