// gpgpu._core: the toolkit's contexts, arrays, kernels and reductions for the
// Python package around it. The library decides every rule of a call (names,
// parameter values, edges, grids, padding); this binding only turns Python
// objects into the library's types and the library's errors into Python's.
// It makes no GL call of its own. Everything GL runs with the GIL released;
// Python objects are touched only with it held.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "classic/global_names.h"
#include "classic/show.h"
#include "classic/site.h"
#include "classic/window.h"
#include "gl/context.h"
#include "gl/egl.h"
#include "gl/fork.h"
#include "lib/array.h"
#include "lib/kernel.h"
#include "lib/picture.h"
#include "lib/reduce.h"
#include "lib/scatter.h"
#include "python/random.h"
#include "python/scatter.h"
#include "python/ndimage.h"
#include "python/expr_bridge.h"
#include "rules/calls.h"
#include "rules/dialect.h"
#include "rules/error.h"
#include "rules/grid.h"
#include "rules/names.h"
#include "rules/params.h"
#include "rules/text.h"

namespace py = pybind11;

namespace {

using gpgpu::Error;
using gpgpu::ErrorKind;

[[noreturn]] void misuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

struct SharedContext;

// What a thread other than the GL context's drops (Python's collector runs on
// whichever thread allocates): GL calls there would reach no context, leaking
// the objects or touching the arrays list under the owner's feet, so they
// wait here until a thread that holds that GL context next calls in (its
// own, or the one that takes it over once its own has ended).
class Graveyard {
 public:
  void add(std::weak_ptr<gpgpu::GlState> gl, std::shared_ptr<void> object,
           std::shared_ptr<SharedContext> shared) {
    std::lock_guard<std::mutex> lock(mutex_);
    graves_.push_back({std::move(gl), std::move(object), std::move(shared)});
    waiting_ = true;
  }

  // Destroys what waits for `gl`, which is current on this thread, and what
  // waits for a GL context that has ended (it makes no GL call), each object
  // before its hold on the context.
  void bury(const std::weak_ptr<gpgpu::GlState>& gl) {
    if (!waiting_) return;
    std::vector<Grave> mine;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto others = std::stable_partition(graves_.begin(), graves_.end(), [&](const Grave& g) {
        bool same = !g.gl.owner_before(gl) && !gl.owner_before(g.gl);
        return !same && !g.gl.expired();
      });
      std::move(others, graves_.end(), std::back_inserter(mine));
      graves_.erase(others, graves_.end());
      waiting_ = !graves_.empty();
    }
    // Outside the lock: a context that goes here may bury again.
    for (Grave& grave : mine) {
      grave.object.reset();
      grave.shared.reset();
    }
  }

 private:
  struct Grave {
    std::weak_ptr<gpgpu::GlState> gl;
    std::shared_ptr<void> object;
    std::shared_ptr<SharedContext> shared;
  };
  std::mutex mutex_;
  std::vector<Grave> graves_;
  std::atomic<bool> waiting_{false};
};

// Never destroyed: what still waits at exit is left to the process's end,
// as the toolkit leaves its GL contexts.
Graveyard& graveyard() {
  static Graveyard* g = new Graveyard;
  return *g;
}

// The C++ side of one gpgpu.Context, shared by every array and kernel made in
// it, so that it lives while any of them does, in whatever order Python
// drops them. close() ends it early: the arrays are detached and any later
// use of them or of the kernels refuses.
struct SharedContext {
  std::unique_ptr<gpgpu::Context> context;
  std::weak_ptr<gpgpu::GlState> gl;  // still there after close() while another context holds it
  std::unique_ptr<gpgpu::Reducer> reducer;
  std::unique_ptr<gpgpu::Scatter> scatter;  // its point programs, built once
  std::unique_ptr<gpgpu::Kernel> copier;
  unsigned generation = 0;
  ContextKind kind = HEADLESS;
  gpgpu::GlApi api = gpgpu::GlApi::COMPAT;  // kept, like kind, for after close()
  int programsBuilt = 0;
  int iterating = 0;  // iterate calls under way, whose callbacks must not close it
  unsigned long arraysMade = 0;

  ~SharedContext() { teardown(); }

  // The context, on its own thread; anything else is refused before GL is
  // touched (the library's sentences: another thread, a child made by fork).
  gpgpu::Context& live() {
    if (!context) misuse("the gpgpu.Context was closed; its arrays and kernels cannot be used");
    context->gl().checkThread();
    graveyard().bury(context->glShared());
    return *context;
  }

  void close() {
    if (!context) return;
    context->gl().checkThread();
    if (iterating) misuse("a gpgpu.Context cannot be closed inside an iterate callback");
    graveyard().bury(context->glShared());
    teardown();
  }

  // Whether what is made in this context may be destroyed on the calling
  // thread now: in a child made by fork (the library makes no GL call there),
  // once its GL context has ended, or on a thread that holds that GL context;
  // the library's checkThread takes it over here when the thread it belonged
  // to has ended, so that nothing waits for a thread that never calls again.
  bool mayDropHere() noexcept {
    if (gpgpu::glInherited()) return true;
    std::shared_ptr<gpgpu::GlState> state = gl.lock();
    if (!state) return true;
    try {
      state->checkThread();
    } catch (const Error&) {
      return false;
    }
    graveyard().bury(state);
    return true;
  }

  gpgpu::Reducer& reduction() {
    if (!reducer) reducer = std::make_unique<gpgpu::Reducer>(live());
    return *reducer;
  }

  gpgpu::Scatter& scattering() {
    if (!scatter) scatter = std::make_unique<gpgpu::Scatter>(live());
    return *scatter;
  }

  // A Python array has no name of its own: the library's sentences tell it
  // by its shape and dtype, and a kernel's by the kernel's own names.
  std::string nextName() {
    ++arraysMade;
    return "";
  }

 private:
  // The reducer's and the copier's GL objects go before the context's, on
  // the GL context that is still current.
  void teardown() noexcept {
    copier.reset();
    scatter.reset();
    reducer.reset();
    context.reset();
  }
};

// Drops a holder's object and its hold on the context now where that may be
// done (SharedContext::mayDropHere), else leaves both to the graveyard. It
// never waits: a child made by fork, whose other threads are gone, exits
// cleanly.
template <class T>
void release(std::shared_ptr<SharedContext>& shared, std::unique_ptr<T>& object) noexcept {
  if (!shared) return;
  if (shared->mayDropHere()) {
    object.reset();
    shared.reset();
    return;
  }
  std::weak_ptr<gpgpu::GlState> gl = shared->gl;
  graveyard().add(std::move(gl), std::shared_ptr<void>(std::move(object)), std::move(shared));
}

// One array on the GPU. The library keeps its NumPy shape and texel grid
// and moves only the array's own floats, a one-dimensional grid's padding
// staying zeros.
struct ArrayCore {
  std::shared_ptr<SharedContext> shared;
  std::unique_ptr<gpgpu::Array> array;

  ArrayCore() = default;
  ArrayCore(const ArrayCore&) = delete;
  ArrayCore& operator=(const ArrayCore&) = delete;
  ~ArrayCore() { release(shared, array); }

  gpgpu::Array& live() const {
    shared->live();
    return *array;
  }
};

// Made with the GIL released: no Python object is touched here. The
// library starts an array made without data as zeros, unless `clear` is
// false (a new output that a pass writes whole: gpgpu::newOutput).
std::unique_ptr<ArrayCore> makeArray(const std::shared_ptr<SharedContext>& shared,
                                     const std::vector<std::size_t>& shape, gpgpu::Element element,
                                     const void* data, gpgpu::Edge edge, bool clear = true) {
  gpgpu::Context& context = shared->live();
  auto core = std::make_unique<ArrayCore>();
  core->shared = shared;
  if (!clear) {
    core->array = std::make_unique<gpgpu::Array>(&context, shared->nextName(), shape, element,
                                                 gpgpu::Array::Uncleared{});
  } else {
    core->array =
        std::make_unique<gpgpu::Array>(&context, shared->nextName(), shape, element, data);
  }
  if (edge != gpgpu::Edge::CLAMP) core->array->setEdge(edge);
  return core;
}

std::vector<std::size_t> shapeOf(const py::array& data) {
  return std::vector<std::size_t>(data.shape(), data.shape() + data.ndim());
}

// The library's element of a NumPy array's dtype (its names are NumPy's),
// refused in the library's words for any other.
gpgpu::Element elementOf(const py::array& data) {
  return gpgpu::elementNamed(py::str(data.dtype()).cast<std::string>());
}

// The package hands over C-ordered arrays of an element type only; this is
// the last line against reading or writing past one.
void requireValues(const py::array& data, gpgpu::Element element, const char* what) {
  bool native = data.dtype().byteorder() != '>';
  if (py::str(data.dtype()).cast<std::string>() != gpgpu::elementName(element) || !native ||
      !(data.flags() & py::array::c_style)) {
    throw py::type_error(std::string(what) + " must be a C-contiguous " +
                         gpgpu::elementName(element) + " numpy array, not " +
                         py::str(data.dtype()).cast<std::string>());
  }
}

// Host memory of a read or write of `array`: its element as above, and its
// shape. The library checks the count again as it moves the values
// (gpgpu::HostIn, gpgpu::HostOut).
void requireValuesOf(const py::array& data, const gpgpu::Array& array, const char* what) {
  requireValues(data, array.format().element, what);
  if (shapeOf(data) != array.shape()) {
    throw py::value_error(std::string(what) + " has shape " + gpgpu::shapeText(shapeOf(data)) +
                          "; the array has " + gpgpu::shapeText(array.shape()));
  }
}

// An array as the library's call rules see it (gpgpu/calls.h).
std::optional<gpgpu::ArrayLike> likeOf(const ArrayCore* core) {
  if (!core) return std::nullopt;
  const gpgpu::Array& array = core->live();
  return gpgpu::ArrayLike{array.name, array.shape(), array.format().element, array.edge()};
}

// An array Dask describes, not yet made: (shape, dtype, edge).
using ArrayModel = std::tuple<std::vector<std::size_t>, std::string, std::string>;
std::optional<gpgpu::ArrayLike> modelLike(const std::optional<ArrayModel>& model) {
  if (!model) return std::nullopt;
  const auto& [shape, dtype, edge] = *model;
  return gpgpu::ArrayLike{"", shape, gpgpu::elementNamed(dtype), gpgpu::edgeNamed(edge)};
}

// A thread as Python shows it (threading.current_thread().name), for the
// library's refusal of a context used from the wrong thread; empty for a
// thread Python does not know, which the library then tells as C++ does.
// Python's thread ident is the thread's pthread_t, as std::thread::id holds it.
std::string pythonThreadName(std::thread::id id) {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return "";
  std::ostringstream text;
  text << id;
  py::gil_scoped_acquire gil;
  try {
    const unsigned long long ident = std::stoull(text.str());
    for (py::handle thread : py::module_::import("threading").attr("enumerate")()) {
      py::object known = thread.attr("ident");
      if (!known.is_none() && known.cast<unsigned long long>() == ident) {
        return "thread " + py::repr(thread.attr("name")).cast<std::string>();
      }
    }
  } catch (...) {
    // No name then: the library's own words serve.
  }
  return "";
}

struct ContextCore {
  std::shared_ptr<SharedContext> shared;

  // `api` empty: GPGPU_GL_API's choice for a headless context.
  ContextCore(bool window, const std::string& device, const std::string& api,
              std::optional<int> threads) {
    // Before the GL context is made (or refused while one lives with another count).
    if (threads) gpgpu::requestRendererThreads(*threads);
    auto made = std::make_shared<SharedContext>();
    // The library refuses a device or API other than the living context's
    // (a process has one GL context at a time), an API name it does not
    // know, a GL context current on a thread that is still running, and any
    // context in a child made by fork.
    if (window) enableWindows();  // the window is the original API's (classic/window.h)
    if (window && api.empty()) {
      made->context = std::make_unique<gpgpu::Context>(WINDOW);
    } else if (window) {
      made->context = std::make_unique<gpgpu::Context>(WINDOW, "", gpgpu::glApiNamed(api));
    } else if (api.empty()) {
      made->context = std::make_unique<gpgpu::Context>(HEADLESS, device);
    } else {
      made->context = std::make_unique<gpgpu::Context>(HEADLESS, device, gpgpu::glApiNamed(api));
    }
    gpgpu::GlState& gl = made->context->gl();
    if (!gl.threadName) gl.threadName = pythonThreadName;
    made->gl = made->context->glShared();
    made->kind = gl.kind;
    made->api = gl.api;
    made->generation = gl.generation;
    // A GL context made on another thread is current only there.
    gl.checkThread();
    // What waited for a thread that has ended, whose GL context this
    // thread has just taken over, goes now.
    graveyard().bury(made->gl);
    shared = std::move(made);
  }
  ContextCore(const ContextCore&) = delete;
  ContextCore& operator=(const ContextCore&) = delete;
  ~ContextCore() {
    std::unique_ptr<int> nothing;
    release(shared, nothing);
  }
};

// A parameter's value as Python holds it, as the numbers the library checks:
// a number is one, a sequence or ndarray of numbers each of them. Whether it
// was written as a whole number (a Python or NumPy int) decides the type
// where a caller declares none.
struct Numbers {
  std::vector<double> numbers;
  bool integral = false;
  // Each number's decimal digits where it is an int no double holds, else
  // empty: the library refuses those by their digits.
  std::vector<std::string> wholes;
};

py::handle numpyBool() {
  static py::handle type = py::object(py::module_::import("numpy").attr("bool_")).release();
  return type;
}

[[noreturn]] void notNumbers(const std::string& name, py::handle value) {
  std::string what =
      py::isinstance<py::array>(value)
          ? "an array of " + std::string(py::str(value.attr("dtype")))
          : "a value of type " + std::string(py::str(py::type::handle_of(value).attr("__name__")));
  throw py::type_error("the parameter " + gpgpu::quoted(name, 60) + " is given " + what +
                       "; give a number or a sequence of numbers");
}

// A Python int's decimal digits. str() of an int stops at 4300 digits (from
// Python 3.11), and the library reads only the leading digits and their
// count, so a longer one is divided down and its last digits written as 0.
std::string digitsOf(const py::int_& whole) {
  bool negative = whole < py::int_(0);
  py::int_ size = py::reinterpret_steal<py::int_>(PyNumber_Absolute(whole.ptr()));
  if (!size) throw py::error_already_set();
  long long bits = size.attr("bit_length")().cast<long long>();
  long long dropped = bits < 12000 ? 0 : (long long)(double(bits - 1) * 0.30102999566398) - 60;
  if (dropped > 0) {
    py::object ten = py::int_(10).attr("__pow__")(py::int_(dropped));
    size = size.attr("__floordiv__")(ten);
  }
  return (negative ? "-" : "") + std::string(py::str(size)) +
         std::string(std::size_t(std::max(0LL, dropped)), '0');
}

// One number. A Python int too large for a double gives its decimal digits
// in `whole` (and 0), for the library to refuse by them.
double numberOf(const std::string& name, py::handle value, bool& integral, std::string& whole) {
  PyObject* o = value.ptr();
  if (PyBool_Check(o) || py::isinstance(value, numpyBool())) notNumbers(name, value);
  if (PyLong_Check(o) || (!PyFloat_Check(o) && PyIndex_Check(o))) {
    auto index = py::reinterpret_steal<py::int_>(PyNumber_Index(o));
    if (!index) throw py::error_already_set();
    double x = PyLong_AsDouble(index.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
      PyErr_Clear();
      whole = digitsOf(index);
      x = 0;
    }
    integral = true;
    return x;
  }
  PyNumberMethods* methods = Py_TYPE(o)->tp_as_number;
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !methods || !methods->nb_float) {
    notNumbers(name, value);
  }
  double x = PyFloat_AsDouble(o);
  if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  integral = false;
  return x;
}

Numbers numbersOf(const std::string& name, py::handle value) {
  Numbers result;
  if (py::isinstance<py::array>(value)) {
    auto array = py::reinterpret_borrow<py::array>(value);
    char kind = array.dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'f') notNumbers(name, value);
    auto doubles = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
    if (!doubles) throw py::error_already_set();
    result.numbers.assign(doubles.data(), doubles.data() + doubles.size());
    result.integral = kind != 'f';
    return result;
  }
  PyObject* o = value.ptr();
  if (!PyUnicode_Check(o) && !PyBytes_Check(o) && PySequence_Check(o)) {
    for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
      bool integral = false;
      result.wholes.emplace_back();
      result.numbers.push_back(numberOf(name, item, integral, result.wholes.back()));
      result.integral = integral;
    }
    return result;
  }
  result.wholes.emplace_back();
  result.numbers.push_back(numberOf(name, value, result.integral, result.wholes.back()));
  return result;
}

// Where a call's passes stand in a larger computation, as the package
// passes it on: the first pass number, the outputs' first texel (column x,
// row y) and the whole grid's width and height (0: the outputs').
using PlaceArgs = std::array<int, 5>;
gpgpu::Place placeOf(const PlaceArgs& p) { return {p[0], p[1], p[2], p[3], p[4]}; }

// One gpgpu.Kernel (or a reduction's map): built once, run with any arrays.
struct KernelCore {
  std::shared_ptr<SharedContext> shared;
  std::unique_ptr<gpgpu::Kernel> kernel;
  bool iterating = false;

  KernelCore(ContextCore& owner, const std::string& body, std::vector<std::string> inputs,
             std::vector<std::string> outputs,
             const std::vector<std::pair<std::string, std::string>>& params,
             const std::string& prelude, std::vector<std::string> resample, bool state,
             const std::string& glsl) {
    gpgpu::KernelOptions options;
    options.glsl = glsl;
    options.prelude = prelude;
    options.outputs = std::move(outputs);
    options.resample = std::move(resample);
    options.stateOutputs = state;
    for (const auto& [name, type] : params) {
      options.parameters.push_back({name, gpgpu::paramTypeNamed(type)});
    }
    SharedContext& s = *owner.shared;
    {
      py::gil_scoped_release unlocked;
      kernel =
          std::make_unique<gpgpu::Kernel>(s.live(), body, std::move(inputs), std::move(options));
    }
    shared = owner.shared;
    s.programsBuilt++;
  }
  KernelCore(const KernelCore&) = delete;
  KernelCore& operator=(const KernelCore&) = delete;
  ~KernelCore() { release(shared, kernel); }

  gpgpu::Kernel& live() {
    shared->live();
    if (iterating) misuse("a kernel cannot run from the callback of its own iterate");
    return *kernel;
  }

  // The values in the order the parameters were declared, each checked by
  // the library against its parameter's type.
  gpgpu::Values values(const py::sequence& given) const {
    const auto& params = kernel->parameters();
    if (given.size() != params.size()) {
      throw py::value_error("the kernel has " + std::to_string(params.size()) +
                            " parameters and is given " + std::to_string(given.size()) + " values");
    }
    gpgpu::Values values;
    for (std::size_t i = 0; i < params.size(); i++) {
      const gpgpu::Parameter& p = params[i];
      Numbers n = numbersOf(p.name, given[i]);
      values.emplace(p.name, gpgpu::parameterValue(p, n.numbers, n.wholes));
    }
    return values;
  }
};

gpgpu::Arrays gpuArrays(const std::vector<ArrayCore*>& cores, bool nullable = false) {
  gpgpu::Arrays arrays;
  for (ArrayCore* core : cores) {
    if (!core && !nullable) throw py::type_error("an array is None");
    arrays.push_back(core ? &core->live() : nullptr);
  }
  return arrays;
}

// What a run or a timed series takes, gathered while the GIL is held.
// The context's GL limits against a call's arrays, by the library's rule
// (the one gpgpu-run asks before it makes any array).
void checkLimitsOf(const KernelCore& k, const gpgpu::Arrays& outs, const gpgpu::Arrays& ins) {
  gpgpu::checkCallLimits(k.shared->live().gl(), *k.kernel, outs, ins);
}

struct Call {
  gpgpu::Kernel& kernel;
  gpgpu::Arrays outs, ins;
  gpgpu::Values values;
  Call(KernelCore& k, const std::vector<ArrayCore*>& outputs, const std::vector<ArrayCore*>& inputs,
       const py::sequence& given)
      : kernel(k.live()),
        outs(gpuArrays(outputs)),
        ins(gpuArrays(inputs)),
        values(k.values(given)) {
    checkLimitsOf(k, outs, ins);
  }
};

// An iterate under way: its kernel and its context refuse what would pull
// its arrays or its program from under it.
class Iterating {
 public:
  explicit Iterating(KernelCore& core) : core_(core) {
    core_.iterating = true;
    core_.shared->iterating++;
  }
  ~Iterating() {
    core_.iterating = false;
    core_.shared->iterating--;
  }
  Iterating(const Iterating&) = delete;
  Iterating& operator=(const Iterating&) = delete;

 private:
  KernelCore& core_;
};

// The afterPass of an iterate, called between passes with the GIL released.
// It takes the GIL only for the callback's passes and about every 100 ms of
// passes, to let Python run its signal handlers (Ctrl-C's KeyboardInterrupt)
// however long the run; an error there (or from the callback) ends the run
// after the pass that has finished, and rethrow() raises it.
class PassWatch {
 public:
  PassWatch(py::object callback, int every)
      : callback_(std::move(callback)), every_(every), next_(Clock::now() + PERIOD) {}
  // With a stop by a reduction of `first` (the first output) as well.
  PassWatch(py::object callback, int every, const gpgpu::ReduceStop& stop, gpgpu::Reducer& reducer,
            gpgpu::Array& first)
      : PassWatch(std::move(callback), every) {
    stop_.emplace(stop);
    reducer_ = &reducer;
    first_ = &first;
  }
  PassWatch(const PassWatch&) = delete;
  PassWatch& operator=(const PassWatch&) = delete;

  bool operator()(int pass) {
    ran_ = pass;
    bool goOn = true;
    if (stop_ && stop_->due(pass)) {
      try {
        goOn = stop_->goesOn(reducer_->reduceArray(*first_, stop_->op));
      } catch (...) {
        failure_ = std::current_exception();
        return false;
      }
    }
    bool call = !callback_.is_none() && pass % every_ == 0;
    Clock::time_point now = Clock::now();
    bool signals = now >= next_;
    if (!call && !signals) return goOn;
    py::gil_scoped_acquire locked;
    try {
      if (signals) {
        next_ = now + PERIOD;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      }
      // Exactly False stops; None (no return) and anything else go on.
      if (call && callback_(pass).ptr() == Py_False) return false;
      return goOn;
    } catch (...) {
      failure_ = std::current_exception();
      return false;
    }
  }

  // The passes the run ran.
  int ran() const { return ran_; }

  // With the GIL held, after the run.
  void rethrow() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds PERIOD{100};
  py::object callback_;
  int every_;
  Clock::time_point next_;
  std::exception_ptr failure_;
  std::optional<gpgpu::ReduceStop> stop_;
  gpgpu::Reducer* reducer_ = nullptr;
  gpgpu::Array* first_ = nullptr;
  int ran_ = 0;
};

py::array_t<float> floats(const std::vector<float>& values) {
  py::array_t<float> result(py::ssize_t(values.size()));
  std::copy(values.begin(), values.end(), result.mutable_data());
  return result;
}

py::tuple tupleOf(const std::vector<std::string>& names) { return py::tuple(py::cast(names)); }

// The exception classes, made here so that the binding needs nothing above
// it; the package re-exports them. Indexed by ErrorKind after the base.
enum ErrorClass { BASE, BUILD, MISSING_FEATURE, RESOURCE, MISUSE, ERROR_CLASSES };
py::handle errorClasses[ERROR_CLASSES];

py::handle errorClass(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BUILD:
      return errorClasses[BUILD];
    case ErrorKind::MISSING_FEATURE:
      return errorClasses[MISSING_FEATURE];
    case ErrorKind::RESOURCE:
      return errorClasses[RESOURCE];
    case ErrorKind::MISUSE:
      break;
  }
  return errorClasses[MISUSE];
}

// A class shown (and found again by pickle) as gpgpu.NAME.
py::handle makeErrorClass(py::module_& m, const char* name, const char* doc, py::handle bases,
                          py::dict attributes = py::dict()) {
  std::string qualified = std::string("gpgpu.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), attributes.ptr());
  if (!type) throw py::error_already_set();
  m.add_object(name, py::handle(type));
  return type;  // the reference is the module's and this binding's for good
}

void makeErrorClasses(py::module_& m) {
  errorClasses[BASE] = makeErrorClass(
      m, "Error", "Base of the errors the GPU toolkit raises; ``str(error)`` is one line.",
      PyExc_Exception);
  py::handle base = errorClasses[BASE];
  py::dict build;
  build["log"] = "";
  build["source"] = "";
  build["section"] = "";
  build["line"] = 0;
  errorClasses[BUILD] = makeErrorClass(
      m, "BuildError",
      "A kernel's shader did not compile or link.\n\n"
      "Attributes:\n"
      "    log: GL's info log.\n"
      "    source: the complete generated shader text (\"link\" for a link failure).\n"
      "    section: where the first error is in your own text: \"kernel body\",\n"
      "        \"prelude\", or \"\" when unknown.\n"
      "    line: that error's line in the section, counted from 1 as you wrote\n"
      "        it; 0 when unknown.",
      base, build);
  errorClasses[MISSING_FEATURE] =
      makeErrorClass(m, "MissingFeatureError",
                     "The GL or EGL in use lacks something needed (no headless OpenGL, no\n"
                     "float textures, no X display for a window).",
                     base);
  errorClasses[RESOURCE] =
      makeErrorClass(m, "ResourceError",
                     "GL could not make an object: out of memory, or a size it refuses\n"
                     "(a side above the context's ``max_texture_size``).",
                     base);
  errorClasses[MISUSE] =
      makeErrorClass(m, "MisuseError",
                     "A call that cannot give the right result: a name a kernel cannot take,\n"
                     "a parameter value its type cannot hold, an unknown edge mode or\n"
                     "reduction, a kernel that reads the array it writes, an input on another\n"
                     "texel grid than the output's, a closed context, a call from another\n"
                     "thread than the context's, any use of a context in a child made by\n"
                     "fork, and the like. Also a ValueError, as these are mistakes in what\n"
                     "the call is given.",
                     py::make_tuple(base, py::handle(PyExc_ValueError)));
}

void raiseError(const Error& error) {
  py::handle type = errorClass(error.kind());
  py::object exception = type(error.what());
  if (error.kind() == ErrorKind::BUILD) {
    exception.attr("log") = error.log();
    exception.attr("source") = error.source();
    exception.attr("section") = error.section();
    exception.attr("line") = error.line();
  }
  PyErr_SetObject(type.ptr(), exception.ptr());
}

}  // namespace

// The expression bindings' way to the arrays and contexts made here.
namespace gpgpu_python {

gpgpu::Array& liveArray(py::handle array) { return py::cast<ArrayCore&>(array).live(); }

py::object newArray(py::handle context, const std::vector<std::size_t>& shape,
                    gpgpu::Element element, gpgpu::Edge edge) {
  const std::shared_ptr<SharedContext>& shared = py::cast<ContextCore&>(context).shared;
  std::unique_ptr<ArrayCore> made;
  {
    py::gil_scoped_release unlocked;
    made = makeArray(shared, shape, element, nullptr, edge, false);
  }
  return py::cast(std::move(made));
}

gpgpu::Reducer& reducerOf(py::handle context) {
  return py::cast<ContextCore&>(context).shared->reduction();
}

unsigned long drawsOf(py::handle context) {
  return py::cast<ContextCore&>(context).shared->live().gl().draws;
}

}  // namespace gpgpu_python

PYBIND11_MODULE(_core, m) {
  m.doc() =
      "The C++ half of gpgpu: the toolkit's library, which decides every rule of a call. "
      "Use the gpgpu package.";

  makeErrorClasses(m);
  // Every toolkit error reaches Python as its own class, before anything
  // else could see it (the toolkit's terminate handler ends the process).
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Error& error) {
      raiseError(error);
    }
  });

  m.attr("DEFAULT_OUTPUT") = gpgpu::DEFAULT_OUTPUT;
  m.attr("LOOP_PROBE") = gpgpu::LOOP_PROBE;
  m.attr("EDGES") = tupleOf(gpgpu::edgeNames());
  m.attr("PARAMETER_TYPES") = tupleOf(gpgpu::paramTypeNames());
  m.attr("REDUCTIONS") = tupleOf(gpgpu::reduceOpNames());
  m.attr("DTYPES") = tupleOf(gpgpu::elementNames());

  m.def("devices", [] { return gpgpu::eglDevices(); });
  m.def("threads_for",
        [](const std::vector<std::size_t>& shape) { return gpgpu::rendererThreadsFor(shape); });
  // float64 data as the float32 an array holds (gpgpu::float32Values): a
  // new array of its shape; `first` places a block in its whole array.
  m.def("float32_of", [](const py::array_t<double, py::array::c_style | py::array::forcecast>& data,
                         const std::vector<std::size_t>& first) {
    std::vector<std::size_t> shape(data.shape(), data.shape() + data.ndim());
    py::array_t<float> out(std::vector<py::ssize_t>(data.shape(), data.shape() + data.ndim()));
    const void* in = data.data();  // possibly unaligned: float32Values copies each value out
    float* to = out.mutable_data();
    {
      py::gil_scoped_release unlocked;
      gpgpu::float32Values(in, to, shape, first);
    }
    return out;
  });
  m.def("grid", [](const std::vector<std::size_t>& shape) {
    gpgpu::TexelGrid grid = gpgpu::texelGrid(shape);
    return std::make_pair(grid.width, grid.height);
  });
  // Whether this process's GL context lives and is current on another thread
  // that is still running, which the library refuses to share with this one.
  m.def("gl_elsewhere", [] {
    if (gpgpu::glInherited()) return false;
    const gpgpu::GlState* state = gpgpu::livingGlOrNull();
    return state && !state->threadEnded() && state->thread != std::this_thread::get_id();
  });
  m.def("check_edge", [](const std::string& name) { gpgpu::edgeNamed(name); });
  m.def("check_passes", [](int passes, int firstPass) { gpgpu::checkPasses(passes, firstPass); });
  // For each output, the index of the input it feeds back into, or None.
  m.def("pair_feedback",
        [](const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
           const gpgpu::FeedbackPairs& pairs) {
          py::list indices;
          for (std::size_t i : gpgpu::pairFeedback(outputs, inputs, pairs)) {
            indices.append(i == gpgpu::NO_FEEDBACK ? py::object(py::none()) : py::int_(i));
          }
          return indices;
        });
  // A new output's shape, dtype and edge by the library's rule, for a front
  // end that makes no array itself (Dask's graph): each model is (shape, dtype, edge).
  m.def(
      "new_output",
      [](std::optional<ArrayModel> fed, std::optional<std::vector<std::size_t>> shape,
         std::optional<ArrayModel> first, std::optional<std::string> dtype) {
        std::optional<gpgpu::Element> element;
        if (dtype) element = gpgpu::elementNamed(*dtype);
        gpgpu::NewOutput made =
            gpgpu::newOutput(false, modelLike(fed), shape, modelLike(first), element);
        return py::make_tuple(made.shape, gpgpu::elementName(made.element),
                              gpgpu::edgeName(made.edge));
      },
      py::arg("fed").none(true), py::arg("shape").none(true), py::arg("first").none(true),
      py::arg("dtype").none(true));
  m.def("check_dtype", [](const std::string& name) { gpgpu::elementNamed(name); });
  m.def("check_gl_api", [](const std::string& name) { gpgpu::glApiNamed(name); });
  m.def("check_reduction", [](const std::string& name) { gpgpu::reduceOpNamed(name); });
  m.def("param_type_of", [](const std::string& name, py::handle value) {
    Numbers n = numbersOf(name, value);
    return std::string(gpgpu::typeName(gpgpu::paramTypeOf(name, n.numbers.size(), n.integral)));
  });

  // gpgpu.ndimage's calls, which reach an array's GPU array through this.
  bindNdimage(m, [](py::handle core) -> gpgpu::Array& { return core.cast<ArrayCore&>().live(); });

  py::class_<ArrayCore>(m, "Array")
      .def_property_readonly("shape", [](const ArrayCore& a) { return a.array->shape(); })
      .def_property_readonly("dtype",
                             [](const ArrayCore& a) {
                               return std::string(gpgpu::elementName(a.array->format().element));
                             })
      .def_property_readonly("values", [](const ArrayCore& a) { return a.array->grid().values; })
      .def_property_readonly("grid",
                             [](const ArrayCore& a) {
                               const gpgpu::TexelGrid& grid = a.array->grid();
                               return std::make_pair(grid.width, grid.height);
                             })
      .def_property(
          "edge", [](const ArrayCore& a) { return std::string(gpgpu::edgeName(a.array->edge())); },
          [](ArrayCore& a, const std::string& name) {
            gpgpu::Edge edge = gpgpu::edgeNamed(name);
            gpgpu::Array& array = a.live();
            py::gil_scoped_release unlocked;
            array.setEdge(edge);
          })
      .def("read",
           [](ArrayCore& a, py::array out) {
             gpgpu::Array& array = a.live();
             requireValuesOf(out, array, "out");
             if (!out.writeable()) throw py::value_error("out is read-only");
             gpgpu::HostOut room(out.mutable_data(), std::size_t(out.size()));
             py::gil_scoped_release unlocked;
             array.readValues(room);
           })
      .def("set",
           [](ArrayCore& a, py::array data) {
             gpgpu::Array& array = a.live();
             requireValuesOf(data, array, "data");
             gpgpu::HostIn values(data.data(), std::size_t(data.size()));
             py::gil_scoped_release unlocked;
             array.writeValues(values);
           })
      .def("png",
           [](ArrayCore& a, std::optional<double> low, std::optional<double> high,
              const std::string& colourMap) {
             gpgpu::Array& array = a.live();
             std::string bytes;
             {
               py::gil_scoped_release unlocked;
               bytes = gpgpu::pngBytes(array, gpgpu::PictureRange{low, high}, colourMap);
             }
             return py::bytes(bytes);
           })
      .def("copy", [](ArrayCore& a) {
        gpgpu::Array& source = a.live();
        SharedContext& s = *a.shared;
        py::gil_scoped_release unlocked;
        if (!s.copier) {
          s.copier = std::make_unique<gpgpu::Kernel>(*s.context,
                                                     " gl_FragColor = texture2D(src, location);\n",
                                                     std::vector<std::string>{"src"});
        }
        auto copy =
            makeArray(a.shared, source.shape(), source.format().element, nullptr, source.edge());
        s.copier->run(*copy->array, {&source});
        return copy;
      });

  py::class_<ContextCore>(m, "Context")
      .def(py::init<bool, const std::string&, const std::string&, std::optional<int>>())
      .def_property_readonly(
          "threads", [](const ContextCore& c) { return c.shared->live().gl().rendererThreads; })
      .def_property_readonly("generation",
                             [](const ContextCore& c) { return c.shared->generation; })
      .def_property_readonly("window",
                             [](const ContextCore& c) { return c.shared->kind == WINDOW; })
      .def_property_readonly("closed", [](const ContextCore& c) { return !c.shared->context; })
      .def_property_readonly(
          "api", [](const ContextCore& c) { return std::string(gpgpu::glApiName(c.shared->api)); })
      .def_property_readonly("info",
                             [](const ContextCore& c) {
                               gpgpu::Context& context = c.shared->live();
                               gpgpu::GlInfo info;
                               {
                                 py::gil_scoped_release unlocked;  // the loop cap's pass
                                 info = gpgpu::glInfo(context);
                               }
                               py::dict fields;
                               fields["api"] = info.api;
                               fields["version"] = info.version;
                               fields["renderer"] = info.renderer;
                               fields["glsl_version"] = info.glslVersion;
                               fields["max_texture_size"] = info.maxTextureSize;
                               fields["texture_units"] = info.textureUnits;
                               fields["draw_buffers"] = info.drawBuffers;
                               fields["loop_cap"] = info.loopCap;
                               fields["render_formats"] = tupleOf(info.renderFormats);
                               fields["zero_edges"] = info.zeroEdges;
                               return fields;
                             })
      // The same lines as gpgpu-run --gl-info, for python -m gpgpu.
      .def_property_readonly("info_text",
                             [](const ContextCore& c) {
                               gpgpu::Context& context = c.shared->live();
                               py::gil_scoped_release unlocked;
                               return gpgpu::glInfo(context).text();
                             })
      .def_property_readonly("programs_built",
                             [](const ContextCore& c) { return c.shared->programsBuilt; })
      .def_property_readonly(
          "max_texture_size",
          [](const ContextCore& c) { return c.shared->live().gl().maxTextureSize; })
      .def_property_readonly(
          "max_draw_buffers",
          [](const ContextCore& c) { return c.shared->live().gl().maxDrawBuffers; })
      .def_property_readonly("loop_cap",
                             [](const ContextCore& c) {
                               gpgpu::Context& context = c.shared->live();
                               py::gil_scoped_release unlocked;
                               return gpgpu::loopCap(context);
                             })
      .def_property_readonly(
          "renderer",
          [](const ContextCore& c) { return c.shared->live().gl().glString(GL_RENDERER); })
      .def("close", [](ContextCore& c) { c.shared->close(); })
      .def_property(
          "pool_cap", [](ContextCore& c) { return c.shared->live().gl().pool.cap(); },
          [](ContextCore& c, std::size_t bytes) { c.shared->live().gl().pool.setCap(bytes); })
      .def("finish",
           [](ContextCore& c) {
             gpgpu::Context& context = c.shared->live();
             py::gil_scoped_release unlocked;
             context.finish();
           })
      .def("array",
           [](ContextCore& c, py::array data, const std::string& edge) {
             gpgpu::Element element = elementOf(data);
             requireValues(data, element, "data");
             std::vector<std::size_t> shape = shapeOf(data);
             gpgpu::Edge e = gpgpu::edgeNamed(edge);
             const void* values = data.data();
             py::gil_scoped_release unlocked;
             return makeArray(c.shared, shape, element, values, e);
           })
      .def("empty",
           [](ContextCore& c, const std::vector<std::size_t>& shape, const std::string& edge,
              const std::string& dtype) {
             gpgpu::Element element = gpgpu::elementNamed(dtype);
             gpgpu::Edge e = gpgpu::edgeNamed(edge);
             py::gil_scoped_release unlocked;
             return makeArray(c.shared, shape, element, nullptr, e);
           })
      .def("reduce",
           [](ContextCore& c, ArrayCore& a, const std::string& op) {
             gpgpu::ReduceOp reduceOp = gpgpu::reduceOpNamed(op);
             gpgpu::Array& array = a.live();
             gpgpu::Reducer& reducer = c.shared->reduction();
             std::vector<float> result;
             {
               py::gil_scoped_release unlocked;
               result = reducer.reduceArray(array, reduceOp);
             }
             return floats(result);
           })
      .def("show",
           [](ContextCore& c, ArrayCore& a, py::object title, std::optional<double> low,
              std::optional<double> high, const std::string& colourMap) {
             gpgpu::Array& array = a.live();
             if (c.shared->kind != WINDOW) {
               misuse("show needs a window: make the context with gpgpu.Context(window=True)");
             }
             std::string text = title.is_none() ? "" : title.cast<std::string>();
             py::gil_scoped_release unlocked;
             showArray(&array, title.is_none() ? nullptr : text.c_str(),
                       gpgpu::PictureRange{low, high}, colourMap);
           })
      .def("gl_objects", [](ContextCore& c, unsigned limit) {
        gpgpu::GlState::ObjectCounts n = c.shared->live().gl().countObjects(limit);
        py::dict counts;
        counts["textures"] = n.textures;
        counts["framebuffers"] = n.framebuffers;
        counts["programs"] = n.programs;
        counts["pooled"] = c.shared->live().gl().pool.count();
        counts["pooled_bytes"] = c.shared->live().gl().pool.bytes();
        return counts;
      });

  py::class_<KernelCore>(m, "Kernel")
      .def(py::init<ContextCore&, const std::string&, std::vector<std::string>,
                    std::vector<std::string>,
                    const std::vector<std::pair<std::string, std::string>>&, const std::string&,
                    std::vector<std::string>, bool, const std::string&>())
      .def_property_readonly("source", [](const KernelCore& k) { return k.kernel->source(); })
      // A new output of this kernel by the library's rule (gpgpu::newOutput):
      // like the input it feeds back into, else of `shape` or like the first
      // input; left uncleared when a pass writes every texel.
      .def(
          "output",
          [](KernelCore& k, ArrayCore* fed, std::optional<std::vector<std::size_t>> shape,
             ArrayCore* first, std::optional<std::string> dtype) {
            std::optional<gpgpu::Element> element;
            if (dtype) element = gpgpu::elementNamed(*dtype);
            gpgpu::Kernel& kernel = k.live();
            gpgpu::NewOutput made = gpgpu::newOutput(kernel.writesEveryTexel(), likeOf(fed), shape,
                                                     likeOf(first), element);
            py::gil_scoped_release unlocked;
            return makeArray(k.shared, made.shape, made.element, nullptr, made.edge, made.clear);
          },
          py::arg("fed").none(true), py::arg("shape").none(true), py::arg("first").none(true),
          py::arg("dtype").none(true))
      .def_property_readonly(
          "program", [](const KernelCore& k) { return std::uintptr_t(k.kernel->program()); })
      .def_property_readonly("inputs",
                             [](const KernelCore& k) { return tupleOf(k.kernel->inputs()); })
      .def_property_readonly("outputs",
                             [](const KernelCore& k) { return tupleOf(k.kernel->outputNames()); })
      .def("run",
           [](KernelCore& k, const std::vector<ArrayCore*>& outputs,
              const std::vector<ArrayCore*>& inputs, const py::sequence& given,
              const PlaceArgs& place) {
             Call call(k, outputs, inputs, given);
             py::gil_scoped_release unlocked;
             call.kernel.run(call.outs, call.ins, call.values, placeOf(place));
           })
      .def("time",
           [](KernelCore& k, const std::vector<ArrayCore*>& outputs,
              const std::vector<ArrayCore*>& inputs, const py::sequence& given) {
             Call call(k, outputs, inputs, given);
             py::gil_scoped_release unlocked;
             return call.kernel.time(call.outs, call.ins, call.values);
           })
      .def("iterate",
           [](KernelCore& k, const std::vector<ArrayCore*>& outputs,
              const std::vector<ArrayCore*>& feedback, int passes,
              const std::vector<ArrayCore*>& inputs, const py::sequence& given, py::object callback,
              int every, const PlaceArgs& place, const std::string& reduce,
              std::optional<double> stopBelow) {
             gpgpu::Kernel& kernel = k.live();
             gpgpu::Arrays outs = gpuArrays(outputs), ins = gpuArrays(inputs);
             gpgpu::Arrays back = gpuArrays(feedback, true);
             gpgpu::Values values = k.values(given);
             checkLimitsOf(k, outs, ins);
             if (every < 1) throw py::value_error("every must be at least 1");
             std::optional<PassWatch> watched;
             if (reduce.empty()) {
               watched.emplace(callback, every);
             } else {
               gpgpu::ReduceStop stop(reduce, every, stopBelow.has_value(), stopBelow.value_or(0));
               watched.emplace(callback, every, stop, k.shared->reduction(), *outs.at(0));
             }
             PassWatch& watch = *watched;
             {
               Iterating guard(k);
               py::gil_scoped_release unlocked;
               kernel.iterate(outs, back, passes, ins, values, std::ref(watch), false,
                              placeOf(place));
             }
             watch.rethrow();
             return watch.ran();
           })
      .def("reduce", [](KernelCore& k, const std::vector<std::size_t>& shape, const std::string& op,
                        const std::vector<ArrayCore*>& inputs, const py::sequence& given) {
        gpgpu::ReduceOp reduceOp = gpgpu::reduceOpNamed(op);
        gpgpu::TexelGrid grid = gpgpu::texelGrid(shape);
        gpgpu::Kernel& kernel = k.live();
        gpgpu::Arrays ins = gpuArrays(inputs);
        gpgpu::Values values = k.values(given);
        gpgpu::Reducer& reducer = k.shared->reduction();
        std::vector<float> result;
        {
          py::gil_scoped_release unlocked;
          result = reducer.reduceMap(kernel, grid, reduceOp, ins, values);
        }
        return floats(result);
      });

  // Context(threads="auto"): the next GL context's first array settles its
  // renderer threads (the library's rule, gpgpu::requestAdaptiveRendererThreads).
  m.def("request_adaptive_threads", [] {
    try {
      gpgpu::requestAdaptiveRendererThreads();
    } catch (const Error& error) {
      raiseError(error);
    }
  });

  registerRandom(m, [](py::handle a) -> gpgpu::Array& { return a.cast<ArrayCore&>().live(); });
  registerScatter(
      m, [](py::handle a) -> gpgpu::Array& { return a.cast<ArrayCore&>().live(); },
      [](py::handle a) -> gpgpu::Scatter& { return a.cast<ArrayCore&>().shared->scattering(); });
  gpgpu_python::registerExpressions(m);

  // A picture's file name: the library's rule, for to_png.
  m.def("check_png_path", [](const std::string& path) { gpgpu::checkPngPath(path); });
}
