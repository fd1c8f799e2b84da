/*
 * Each binding looks up its C++ objects from the Python handles first, drops the GIL for the
 * scatter call alone, and has it back before any Python object is made or returned.
 */
#include "python/scatter.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <utility>
#include <vector>

#include "lib/scatter.h"

namespace py = pybind11;

// The Scatter is the context's own, kept with its other objects, so its
// point programs are built once, not for every call.
void registerScatter(py::module_& m, std::function<gpgpu::Array&(py::handle)> arrayOf,
                     std::function<gpgpu::Scatter&(py::handle)> scatterOf) {
  m.def("histogram", [arrayOf, scatterOf](py::handle array, std::size_t bins,
                                          std::optional<std::pair<double, double>> range) {
    gpgpu::Array& a = arrayOf(array);
    gpgpu::Scatter& scatter = scatterOf(array);
    // Declared outside the block so that the result outlives the GIL's release; the NumPy arrays
    // below need the GIL again.
    gpgpu::Histogram h;
    {
      py::gil_scoped_release unlocked;
      h = scatter.histogram(a, bins, range);
    }
    py::array_t<double> counts({h.rows, h.bins});
    std::copy(h.counts.begin(), h.counts.end(), counts.mutable_data());
    py::array_t<double> edges({h.rows, h.bins + 1});
    // A row has one more edge than bins: with 4 bins, row 2 starts at element 10.
    for (std::size_t r = 0; r < h.rows; r++) {
      std::copy(h.edges[r].begin(), h.edges[r].end(), edges.mutable_data() + r * (h.bins + 1));
    }
    return py::make_tuple(counts, edges);
  });
  m.def("scatter_add", [arrayOf, scatterOf](py::handle out, py::handle index, py::handle values) {
    gpgpu::Array &o = arrayOf(out), &i = arrayOf(index), &v = arrayOf(values);
    gpgpu::Scatter& scatter = scatterOf(out);
    // Comes after the lookups, which take Python handles.
    py::gil_scoped_release unlocked;
    scatter.add(o, i, v);
  });
}
