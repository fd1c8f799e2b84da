// The bindings of gpgpu.ndimage: each turns Python's numbers and arrays into
// the library's and calls it with the GIL released. The library checks every
// argument (modes, axes, sizes, origins, shapes); nothing is decided here.

#include "python/ndimage.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/ndimage.h"

namespace py = pybind11;
namespace nd = gpgpu::ndimage;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Weights, a footprint or a structure as the library's block; None is none.
nd::Block blockOf(const std::optional<Doubles>& data) {
  // Stays as constructed when the caller passed None, so the library receives a block with nothing
  // assigned to its shape or values.
  nd::Block block;
  if (!data) return block;
  // A 3 by 5 array gives the shape {3, 5} and 15 values; the shape has to travel separately
  // because the values are flattened.
  block.shape.assign(data->shape(), data->shape() + data->ndim());
  // Reading size() values straight from data() is valid only because Doubles demands C order:
  // pybind11 converts other layouts and number types to a contiguous row-major array of doubles
  // first.
  block.values.assign(data->data(), data->data() + data->size());
  return block;
}

}  // namespace

// The lambdas outlive this call, so they capture arrayOf by value. The filters share one order of
// steps: resolve the handles and copy the NumPy data while the GIL is held, release it, then call
// the library with C++ values only.
void bindNdimage(py::module_& m, ArrayOfHandle arrayOf) {
  // The cast gives a Python sequence and py::tuple freezes it, so callers cannot alter the
  // module's list of modes in place.
  m.attr("NDIMAGE_MODES") = py::tuple(py::cast(nd::modeNames()));
  m.attr("NDIMAGE_INTERPOLATION_MODES") = py::tuple(py::cast(nd::interpolationModeNames()));
  // Returns None whatever happens; a refusal can reach Python only as an exception.
  m.def("nd_check_mode", [](const std::string& mode) { nd::checkMode(mode); });
  // Keeps the GIL throughout, and the resulting shape goes back to Python as the return value, not
  // through an output array.
  m.def("nd_zoom_shape", [arrayOf](py::handle input, const std::vector<double>& zoom) {
    return nd::zoomShape(arrayOf(input), zoom);
  });
  m.def("nd_zoom",
        [arrayOf](py::handle input, const std::vector<double>& zoom, py::handle output, int order,
                  const std::string& mode, double cval, bool prefilter, bool gridMode) {
          // The handles are borrowed: the caller's arguments keep both arrays alive while these
          // references are in use.
          gpgpu::Array& in = arrayOf(input);
          gpgpu::Array& out = arrayOf(output);
          // No Python object may be touched below this line. The destructor takes the GIL back
          // when the lambda exits, also by an exception, so pybind11 holds it again when it
          // translates the error.
          py::gil_scoped_release unlocked;
          nd::zoom(in, zoom, out, order, mode, cval, prefilter, gridMode);
        });
  m.def("nd_shift", [arrayOf](py::handle input, const std::vector<double>& shift, py::handle output,
                              int order, const std::string& mode, double cval, bool prefilter) {
    gpgpu::Array& in = arrayOf(input);
    gpgpu::Array& out = arrayOf(output);
    py::gil_scoped_release unlocked;
    nd::shift(in, shift, out, order, mode, cval, prefilter);
  });
  m.def("nd_map_coordinates",
        [arrayOf](py::handle input, py::handle coordinates, py::handle output, int order,
                  const std::string& mode, double cval, bool prefilter) {
          gpgpu::Array& in = arrayOf(input);
          // The coordinates are a GPU array like the input, not a list of numbers, so they are
          // resolved through arrayOf too.
          gpgpu::Array& at = arrayOf(coordinates);
          gpgpu::Array& out = arrayOf(output);
          py::gil_scoped_release unlocked;
          nd::map_coordinates(in, at, out, order, mode, cval, prefilter);
        });

  using Ints = std::vector<int>;
  // The first turn registers nd_correlate and nd_correlate1d, the second the convolve pair. The
  // flag is captured by value, since the loop variable is gone by the time Python calls.
  for (bool convolution : {false, true}) {
    m.def(convolution ? "nd_convolve" : "nd_correlate",
          [arrayOf, convolution](py::handle input, const Doubles& weights, py::handle output,
                                 const std::string& mode, double cval, const Ints& origin) {
            gpgpu::Array& in = arrayOf(input);
            gpgpu::Array& out = arrayOf(output);
            // Copied before the GIL is released, so the library never reads NumPy's memory while
            // other Python threads may be writing it.
            nd::Block w = blockOf(weights);
            py::gil_scoped_release unlocked;
            (convolution ? nd::convolve : nd::correlate)(in, w, out, mode, cval, origin);
          });
    m.def(convolution ? "nd_convolve1d" : "nd_correlate1d",
          [arrayOf, convolution](py::handle input, const Doubles& weights, int axis,
                                 py::handle output, const std::string& mode, double cval,
                                 int origin) {
            gpgpu::Array& in = arrayOf(input);
            gpgpu::Array& out = arrayOf(output);
            // Has to be checked here, because the copy below drops the shape: a 2 by 3 array would
            // otherwise pass as six weights in a row. A zero-dimensional array is refused as well.
            if (weights.ndim() != 1) {
              throw gpgpu::Error(gpgpu::ErrorKind::MISUSE, "the weights must be one-dimensional");
            }
            std::vector<double> w(weights.data(), weights.data() + weights.size());
            py::gil_scoped_release unlocked;
            (convolution ? nd::convolve1d : nd::correlate1d)(in, w, axis, out, mode, cval, origin);
          });
  }
  m.def("nd_uniform_filter", [arrayOf](py::handle input, const Ints& size, py::handle output,
                                       const std::string& mode, double cval, const Ints& origin) {
    gpgpu::Array& in = arrayOf(input);
    gpgpu::Array& out = arrayOf(output);
    py::gil_scoped_release unlocked;
    nd::uniform_filter(in, size, out, mode, cval, origin);
  });
  m.def("nd_gaussian_filter",
        [arrayOf](py::handle input, const std::vector<double>& sigma, const Ints& order,
                  py::handle output, const std::string& mode, double cval, double truncate,
                  const Ints& radius) {
          gpgpu::Array& in = arrayOf(input);
          gpgpu::Array& out = arrayOf(output);
          py::gil_scoped_release unlocked;
          nd::gaussian_filter(in, sigma, order, out, mode, cval, truncate, radius);
        });
  m.def("nd_gaussian_laplace",
        [arrayOf](py::handle input, const std::vector<double>& sigma, py::handle output,
                  const std::string& mode, double cval, double truncate) {
          gpgpu::Array& in = arrayOf(input);
          gpgpu::Array& out = arrayOf(output);
          py::gil_scoped_release unlocked;
          nd::gaussian_laplace(in, sigma, out, mode, cval, truncate);
        });
  for (const char* name : {"sobel", "prewitt"}) {
    // Compared as a std::string, since == on two char pointers would compare addresses. Decided
    // once at registration, so a call only tests the captured flag.
    bool isSobel = std::string(name) == "sobel";
    // The joined name is a temporary that lives until this statement ends; pybind11 keeps its own
    // copy.
    m.def((std::string("nd_") + name).c_str(),
          [arrayOf, isSobel](py::handle input, int axis, py::handle output, const std::string& mode,
                             double cval) {
            gpgpu::Array& in = arrayOf(input);
            gpgpu::Array& out = arrayOf(output);
            py::gil_scoped_release unlocked;
            (isSobel ? nd::sobel : nd::prewitt)(in, axis, out, mode, cval);
          });
  }
  m.def("nd_laplace",
        [arrayOf](py::handle input, py::handle output, const std::string& mode, double cval) {
          gpgpu::Array& in = arrayOf(input);
          gpgpu::Array& out = arrayOf(output);
          py::gil_scoped_release unlocked;
          nd::laplace(in, out, mode, cval);
        });
  using Rank = void (*)(gpgpu::Array&, const Ints&, const nd::Block&, gpgpu::Array&,
                        const std::string&, double, const Ints&);
  // One table row for each filter, all sharing the lambda below; a function fits only if its
  // signature matches Rank exactly.
  const std::pair<const char*, Rank> ranks[] = {{"nd_median_filter", nd::median_filter},
                                                {"nd_minimum_filter", nd::minimum_filter},
                                                {"nd_maximum_filter", nd::maximum_filter}};
  for (const auto& [name, call] : ranks) {
    // C++17 lambdas cannot capture a structured binding by itself, hence the call = call, which
    // also copies the pointer out of the local table.
    m.def(name, [arrayOf, call = call](py::handle input, const Ints& size,
                                       const std::optional<Doubles>& footprint, py::handle output,
                                       const std::string& mode, double cval, const Ints& origin) {
      gpgpu::Array& in = arrayOf(input);
      gpgpu::Array& out = arrayOf(output);
      // None becomes an empty block, and size is passed on beside it in either case.
      nd::Block f = blockOf(footprint);
      py::gil_scoped_release unlocked;
      call(in, size, f, out, mode, cval, origin);
    });
  }
  using Grey = void (*)(gpgpu::Array&, const Ints&, const nd::Block&, const nd::Block&,
                        gpgpu::Array&, const std::string&, double, const Ints&);
  // A separate table from the rank filters because these functions take a second block, the
  // structure.
  const std::pair<const char*, Grey> greys[] = {{"nd_grey_dilation", nd::grey_dilation},
                                                {"nd_grey_erosion", nd::grey_erosion}};
  for (const auto& [name, call] : greys) {
    m.def(name, [arrayOf, call = call](py::handle input, const Ints& size,
                                       const std::optional<Doubles>& footprint,
                                       const std::optional<Doubles>& structure, py::handle output,
                                       const std::string& mode, double cval, const Ints& origin) {
      gpgpu::Array& in = arrayOf(input);
      gpgpu::Array& out = arrayOf(output);
      // Both blocks have the same type, so swapping them in the call below would still compile:
      // the footprint goes first, then the structure. Either may be None independently of the
      // other.
      nd::Block f = blockOf(footprint), s = blockOf(structure);
      py::gil_scoped_release unlocked;
      call(in, size, f, s, out, mode, cval, origin);
    });
  }
}
