// gpgpu._core's expressions: the library's gpgpu::Expr as _core.Expr,
// built node by node as the package's operators, ufuncs and indexing ask,
// run into arrays, settled and reduced. Every rule (shapes, dtypes, names
// of the ufuncs taken) is the library's; this turns Python values into its
// types and back.

#include "lib/expr.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/expr_bridge.h"

namespace py = pybind11;

namespace gpgpu_python {
namespace {

struct ExprCore {
  gpgpu::Expr expr;
};

// Keeps a Python object (an array's core) alive for as long as an
// expression's node reads it; dropped with the GIL held.
std::shared_ptr<void> holding(py::object object) {
  return std::shared_ptr<void>(new py::object(std::move(object)), [](void* held) {
    py::gil_scoped_acquire locked;
    delete static_cast<py::object*>(held);
  });
}

using Range = std::tuple<long long, long long, long long>;
gpgpu::SliceRange rangeOf(const Range& r) {
  return {std::get<0>(r), std::get<1>(r), std::get<2>(r)};
}

}  // namespace

void registerExpressions(py::module_& m) {
  py::class_<ExprCore>(m, "Expr")
      .def_property_readonly("shape", [](const ExprCore& e) { return e.expr.shape(); })
      .def_property_readonly(
          "dtype",
          [](const ExprCore& e) { return std::string(gpgpu::elementName(e.expr.element())); })
      .def_property_readonly("nodes", [](const ExprCore& e) { return e.expr.nodes(); })
      .def_property_readonly("body", [](const ExprCore& e) { return gpgpu::exprBody(e.expr); })
      // Into a new array of the context, of `shape`, `dtype` and `edge`
      // (the expression's own shape and dtype where not given).
      .def("compute",
           [](const ExprCore& e, py::handle context, std::optional<std::vector<std::size_t>> shape,
              std::optional<std::string> dtype, const std::string& edge) {
             gpgpu::Element element = dtype ? gpgpu::elementNamed(*dtype) : e.expr.element();
             gpgpu::Edge mode = gpgpu::edgeNamed(edge);
             gpgpu::checkEvaluable(e.expr);
             py::object out = newArray(context, shape ? *shape : e.expr.shape(), element, mode);
             gpgpu::Array& array = liveArray(out);
             {
               py::gil_scoped_release unlocked;
               gpgpu::evaluate(e.expr, array);
             }
             return out;
           })
      .def("settle",
           [](ExprCore& e, py::object array) { e.expr.settle(liveArray(array), holding(array)); })
      .def("reduce", [](const ExprCore& e, py::handle context, const std::string& op,
                        const std::vector<long long>& axes) {
        gpgpu::ExprReduce how = gpgpu::exprReduceNamed(op);
        gpgpu::ReduceAxes which = gpgpu::reduceAxes(e.expr.shape(), axes);
        if (which == gpgpu::ReduceAxes::CHANNEL_AXIS) {
          return py::cast(ExprCore{gpgpu::reduceChannels(e.expr, how)});
        }
        gpgpu::Reducer& reducer = reducerOf(context);
        gpgpu::Reduced result;
        {
          py::gil_scoped_release unlocked;
          result = gpgpu::reduce(reducer, e.expr, how, which == gpgpu::ReduceAxes::PER_CHANNEL);
        }
        return py::cast(std::make_pair(result.values, result.dtype));
      });

  m.def("expr_array",
        [](py::object array) { return ExprCore{gpgpu::Expr(liveArray(array), holding(array))}; });
  m.def("expr_scalar",
        [](double value, bool integral) { return ExprCore{gpgpu::Expr(value, integral)}; });
  m.def("expr_vector", [](const std::vector<double>& values) {
    return ExprCore{gpgpu::Expr::channelVector(values)};
  });
  // None for a ufunc the library does not take, so that NumPy names it.
  m.def("expr_ufunc",
        [](const std::string& name, const std::vector<ExprCore*>& operands) -> py::object {
          std::optional<gpgpu::ExprOp> op = gpgpu::exprUfuncNamed(name, int(operands.size()));
          if (!op) return py::none();
          if (operands.size() == 1) return py::cast(ExprCore{gpgpu::ufunc(*op, operands[0]->expr)});
          return py::cast(ExprCore{gpgpu::ufunc(*op, operands[0]->expr, operands[1]->expr)});
        });
  m.def("expr_ufunc_names", [] { return gpgpu::exprUfuncNames(); });
  m.def("expr_where", [](const ExprCore& c, const ExprCore& x, const ExprCore& y) {
    return ExprCore{gpgpu::where(c.expr, x.expr, y.expr)};
  });
  m.def("expr_clip", [](const ExprCore& x, const ExprCore& low, const ExprCore& high) {
    return ExprCore{gpgpu::clip(x.expr, low.expr, high.expr)};
  });
  m.def("expr_astype", [](const ExprCore& x, const std::string& dtype) {
    return ExprCore{gpgpu::astype(x.expr, gpgpu::elementNamed(dtype))};
  });
  m.def("expr_channel", [](const ExprCore& x, int index) {
    return ExprCore{gpgpu::channels(x.expr, index, 1, true)};
  });
  m.def("expr_channels", [](const ExprCore& x, const Range& range) {
    return ExprCore{gpgpu::channels(x.expr, rangeOf(range))};
  });
  m.def("expr_slice", [](const ExprCore& x, const Range& rows, const Range& columns) {
    return ExprCore{gpgpu::slice(x.expr, rangeOf(rows), rangeOf(columns))};
  });
  m.def("expr_stack", [](const std::vector<ExprCore*>& parts) {
    std::vector<gpgpu::Expr> exprs;
    for (const ExprCore* p : parts) exprs.push_back(p->expr);
    return ExprCore{gpgpu::stack(exprs)};
  });
  m.def("draws", [](py::handle context) { return drawsOf(context); });
  m.def("expr_programs",
        [](py::handle array) { return gpgpu::exprProgramsBuilt(liveArray(array).liveContext()); });
  m.def("expr_pass_inputs",
        [](py::handle array) { return gpgpu::exprPassInputs(liveArray(array).liveContext()); });
}

}  // namespace gpgpu_python
