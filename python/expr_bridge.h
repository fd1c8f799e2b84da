#pragma once

// What the expression bindings (expr.cpp) reach of the arrays and contexts
// that core.cpp makes: each call checks the context is open and on its
// thread, as every call of core.cpp does.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "lib/array.h"
#include "lib/reduce.h"

namespace gpgpu_python {

// The array of a gpgpu._core.Array.
gpgpu::Array& liveArray(pybind11::handle array);
// A new gpgpu._core.Array of the context of `context` (a _core.Context),
// left uncleared for a pass that writes it whole.
pybind11::object newArray(pybind11::handle context, const std::vector<std::size_t>& shape,
                          gpgpu::Element element, gpgpu::Edge edge);
// The context's reducer and its count of quads drawn.
gpgpu::Reducer& reducerOf(pybind11::handle context);
unsigned long drawsOf(pybind11::handle context);

// Adds the expression bindings to the module.
void registerExpressions(pybind11::module_& m);

}  // namespace gpgpu_python
