// gpgpu._core: the toolkit's contexts, arrays, kernels and reductions for the
// Python package around it, which checks what callers give and documents the
// public API. Everything GL runs with the GIL released; Python objects are
// touched only with it held.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "glsl/error.h"
#include "gpu/array.h"
#include "gpu/grid.h"
#include "gpu/kernel.h"
#include "gpu/reduce.h"
#include "window/gl_state.h"
#include "window/headless.h"
#include "window/view.h"

namespace py = pybind11;

namespace {

using gpgpu::Error;
using gpgpu::ErrorKind;

[[noreturn]] void misuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

struct SharedContext;

// What a thread other than the context's drops (Python's collector runs on
// whichever thread allocates): GL calls there would reach no context, leaking
// the objects or touching the arrays list under the owner's feet, so they
// wait here until the context's own thread next calls in.
class Graveyard {
 public:
  void add(std::thread::id thread, std::shared_ptr<void> object,
           std::shared_ptr<SharedContext> shared) {
    std::lock_guard<std::mutex> lock(mutex_);
    graves_.push_back({thread, std::move(object), std::move(shared)});
    waiting_ = true;
  }

  // Destroys what waits for `thread`, each object before its hold on the context.
  void bury(std::thread::id thread) {
    if (!waiting_) return;
    std::vector<Grave> mine;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto others = std::stable_partition(graves_.begin(), graves_.end(),
                                          [&](const Grave& g) { return g.thread != thread; });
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
    std::thread::id thread;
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
  std::thread::id thread;
  std::unique_ptr<GpuContext> context;
  std::unique_ptr<gpgpu::Reducer> reducer;
  std::unique_ptr<gpgpu::Kernel> copier;
  unsigned generation = 0;
  ContextKind kind = HEADLESS;
  int programsBuilt = 0;
  int iterating = 0;  // iterate calls under way, whose callbacks must not close it
  unsigned long arraysMade = 0;

  ~SharedContext() { teardown(); }

  // The context, on its own thread; anything else is refused before GL is touched.
  GpuContext& live() {
    if (!context) misuse("the gpgpu.Context was closed; its arrays and kernels cannot be used");
    context->gl().checkThread();
    graveyard().bury(thread);
    return *context;
  }

  void close() {
    if (!context) return;
    context->gl().checkThread();
    if (iterating) misuse("a gpgpu.Context cannot be closed inside an iterate callback");
    graveyard().bury(thread);
    teardown();
  }

  gpgpu::Reducer& reduction() {
    if (!reducer) reducer = std::make_unique<gpgpu::Reducer>(live());
    return *reducer;
  }

  std::string nextName() { return "a" + std::to_string(++arraysMade); }

 private:
  // The reducer's and the copier's GL objects go before the context's, on
  // the GL context that is still current.
  void teardown() noexcept {
    copier.reset();
    reducer.reset();
    context.reset();
  }
};

// Drops a holder's object and its hold on the context now when this is the context's
// thread, else leaves both to the graveyard.
template <class T>
void release(std::shared_ptr<SharedContext>& shared, std::unique_ptr<T>& object) noexcept {
  if (!shared) return;
  if (std::this_thread::get_id() == shared->thread) {
    object.reset();
    shared.reset();
    return;
  }
  std::thread::id thread = shared->thread;
  graveyard().add(thread, std::shared_ptr<void>(std::move(object)), std::move(shared));
}

// A shape the grid rule refuses is the caller's mistake about the array.
gpgpu::TexelGrid gridOf(const std::vector<std::size_t>& shape) {
  try {
    return gpgpu::texelGrid(shape);
  } catch (const Error& error) {
    if (error.kind() != ErrorKind::MISUSE) throw;
    throw py::value_error(error.what());
  }
}

// One array on the GPU and the NumPy shape it came in. A one-dimensional
// array whose floats do not fill its grid has zeros after them, which the
// reads leave out.
struct ArrayCore {
  std::shared_ptr<SharedContext> shared;
  std::unique_ptr<GpuArray> array;
  std::vector<std::size_t> shape;
  std::size_t floats = 0;

  ArrayCore() = default;
  ArrayCore(const ArrayCore&) = delete;
  ArrayCore& operator=(const ArrayCore&) = delete;
  ~ArrayCore() { release(shared, array); }

  GpuArray& live() const {
    shared->live();
    return *array;
  }
  bool padded() const { return floats != 4 * std::size_t(array->width) * array->height; }
};

void clearArray(GpuArray& array) {
  static_cast<Framebuffer&>(array).bind();
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
}

// `floats` floats into the grid's texels in order, zeros after them.
void upload(GpuArray& array, const float* data, std::size_t floats) {
  const std::size_t rowFloats = 4 * std::size_t(array.width);
  if (floats == rowFloats * array.height) {
    array.update(data);
    return;
  }
  const int fullRows = int(floats / rowFloats);
  array.Texture::bind(0);
  if (fullRows > 0) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, array.width, fullRows, GL_RGBA, GL_FLOAT, data);
  }
  // Only the last row goes through a buffer of its own; the rest is
  // uploaded from the caller's memory as it is.
  std::vector<float> row(rowFloats, 0.0f);
  std::copy(data + fullRows * rowFloats, data + floats, row.begin());
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, fullRows, array.width, 1, GL_RGBA, GL_FLOAT, row.data());
  std::fill(row.begin(), row.end(), 0.0f);
  for (int y = fullRows + 1; y < array.height; y++) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, array.width, 1, GL_RGBA, GL_FLOAT, row.data());
  }
}

// The first `floats` floats of the grid, straight into `out`: whole rows,
// then the whole texels of the last row, then what a last partial texel holds.
void download(GpuArray& array, float* out, std::size_t floats) {
  const std::size_t rowFloats = 4 * std::size_t(array.width);
  const int fullRows = int(floats / rowFloats);
  if (fullRows > 0) array.read(out, array.width, fullRows, 0, 0);
  std::size_t done = fullRows * rowFloats;
  const int texels = int((floats - done) / 4);
  if (texels > 0) array.read(out + done, texels, 1, 0, fullRows);
  done += 4 * std::size_t(texels);
  if (done < floats) {
    float texel[4];
    array.read(texel, 1, 1, texels, fullRows);
    std::copy(texel, texel + (floats - done), out + done);
  }
}

// Made with the GIL released: no Python object is touched here.
std::unique_ptr<ArrayCore> makeArray(const std::shared_ptr<SharedContext>& shared,
                                     std::vector<std::size_t> shape, gpgpu::TexelGrid grid,
                                     const float* data, bool zero, gpgpu::Edge edge) {
  GpuContext& context = shared->live();
  auto core = std::make_unique<ArrayCore>();
  core->shared = shared;
  core->shape = std::move(shape);
  core->floats = grid.floats;
  bool whole = grid.padding() == 0;
  core->array = std::make_unique<GpuArray>(&context, shared->nextName(), grid.width, grid.height,
                                           whole ? data : nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  if (data && !whole) upload(*core->array, data, core->floats);
  if (!data && zero) clearArray(*core->array);
  if (edge != gpgpu::Edge::CLAMP) core->array->setEdge(edge);
  return core;
}

std::vector<std::size_t> shapeOf(const py::array& data) {
  return std::vector<std::size_t>(data.shape(), data.shape() + data.ndim());
}

// The package hands over float32 C-ordered arrays only; this is the last
// line against reading or writing past one.
using FloatArray = py::array_t<float, py::array::c_style>;

void requireFloats(const py::array& data, const char* what) {
  if (!py::isinstance<FloatArray>(data) || !(data.flags() & py::array::c_style)) {
    throw py::type_error(std::string(what) + " must be a C-contiguous float32 numpy array");
  }
}

struct ContextCore {
  std::shared_ptr<SharedContext> shared;

  ContextCore(bool window, const std::string& device) {
    auto made = std::make_shared<SharedContext>();
    made->thread = std::this_thread::get_id();
    // The library refuses a device other than the living context's: a
    // process has one GL context at a time.
    made->context = window ? std::make_unique<GpuContext>(WINDOW)
                           : std::make_unique<GpuContext>(HEADLESS, device);
    gpgpu::GlState& gl = made->context->gl();
    made->kind = gl.kind;
    made->generation = gl.generation;
    // A GL context made on another thread is current only there.
    gl.checkThread();
    shared = std::move(made);
  }
  ContextCore(const ContextCore&) = delete;
  ContextCore& operator=(const ContextCore&) = delete;
  ~ContextCore() {
    std::unique_ptr<int> nothing;
    release(shared, nothing);
  }
};

gpgpu::Edge edgeOf(const std::string& name) {
  try {
    return gpgpu::edgeNamed(name);
  } catch (const Error& error) {
    throw py::value_error(error.what());
  }
}

gpgpu::ParamType paramType(const std::string& name) {
  using gpgpu::ParamType;
  for (ParamType type :
       {ParamType::FLOAT, ParamType::VEC2, ParamType::VEC3, ParamType::VEC4, ParamType::INT}) {
    if (name == gpgpu::typeName(type)) return type;
  }
  throw py::value_error("'" + name +
                        "' is not a parameter type: give float, vec2, vec3, vec4 or int");
}

int vectorSize(gpgpu::ParamType type) {
  using gpgpu::ParamType;
  return type == ParamType::VEC2   ? 2
         : type == ParamType::VEC3 ? 3
         : type == ParamType::VEC4 ? 4
                                   : 1;
}

// One gpgpu.Kernel (or a reduction's map): built once, run with any arrays.
struct KernelCore {
  std::shared_ptr<SharedContext> shared;
  std::unique_ptr<gpgpu::Kernel> kernel;
  bool iterating = false;

  KernelCore(ContextCore& owner, const std::string& body, std::vector<std::string> inputs,
             std::vector<std::string> outputs,
             const std::vector<std::pair<std::string, std::string>>& params,
             const std::string& prelude) {
    gpgpu::KernelOptions options;
    options.prelude = prelude;
    options.outputs = std::move(outputs);
    for (const auto& [name, type] : params) options.parameters.push_back({name, paramType(type)});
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

  // The values in the order the parameters were declared.
  gpgpu::Values values(const py::sequence& given) const {
    const auto& params = kernel->parameters();
    if (given.size() != params.size()) {
      throw py::value_error("the kernel has " + std::to_string(params.size()) +
                            " parameters and is given " + std::to_string(given.size()) + " values");
    }
    gpgpu::Values values;
    for (std::size_t i = 0; i < params.size(); i++) {
      const gpgpu::Parameter& p = params[i];
      py::handle v = given[i];
      switch (p.type) {
        case gpgpu::ParamType::INT:
          values.emplace(p.name, gpgpu::Value(v.cast<int>()));
          break;
        case gpgpu::ParamType::FLOAT:
          values.emplace(p.name, gpgpu::Value(v.cast<float>()));
          break;
        default: {
          auto xs = v.cast<std::vector<float>>();
          if (int(xs.size()) != vectorSize(p.type)) {
            throw py::value_error("the parameter '" + p.name + "' is a " + gpgpu::typeName(p.type) +
                                  " and is given " + std::to_string(xs.size()) + " numbers");
          }
          values.emplace(p.name, xs.size() == 2   ? gpgpu::Value(xs[0], xs[1])
                                 : xs.size() == 3 ? gpgpu::Value(xs[0], xs[1], xs[2])
                                                  : gpgpu::Value(xs[0], xs[1], xs[2], xs[3]));
        }
      }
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
struct Call {
  gpgpu::Kernel& kernel;
  gpgpu::Arrays outs, ins;
  gpgpu::Values values;
  Call(KernelCore& k, const std::vector<ArrayCore*>& outputs, const std::vector<ArrayCore*>& inputs,
       const py::sequence& given)
      : kernel(k.live()),
        outs(gpuArrays(outputs)),
        ins(gpuArrays(inputs)),
        values(k.values(given)) {}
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

py::array_t<float> float4(const gpgpu::Float4& values) {
  py::array_t<float> result(4);
  std::copy(values.begin(), values.end(), result.mutable_data());
  return result;
}

// Counts the names in 1..limit that GL knows as objects of one kind. A name
// is reused once deleted, so a leak shows as a count that grows.
int countNames(GLboolean(GLAPIENTRY* is)(GLuint), GLuint limit) {
  if (!is) return -1;
  int count = 0;
  for (GLuint name = 1; name <= limit; name++) count += is(name) == GL_TRUE;
  return count;
}

py::object errorClass(ErrorKind kind) {
  static py::handle classes[4];
  if (!classes[0]) {
    py::module_ errors = py::module_::import("gpgpu.errors");
    const char* names[4] = {"BuildError", "MissingFeatureError", "ResourceError", "MisuseError"};
    for (int i = 0; i < 4; i++) classes[i] = py::object(errors.attr(names[i])).release();
  }
  int i = kind == ErrorKind::BUILD             ? 0
          : kind == ErrorKind::MISSING_FEATURE ? 1
          : kind == ErrorKind::RESOURCE        ? 2
                                               : 3;
  return py::reinterpret_borrow<py::object>(classes[i]);
}

void raiseError(const Error& error) {
  py::object type = errorClass(error.kind());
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

PYBIND11_MODULE(_core, m) {
  m.doc() = "The C++ half of gpgpu; use the gpgpu package, which checks what it is given.";

  // Every toolkit error reaches Python as its own class, before anything
  // else could see it (the toolkit's terminate handler ends the process).
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Error& error) {
      raiseError(error);
    }
  });
  errorClass(ErrorKind::MISUSE);  // fails the import now if the classes are missing

  m.def("devices", [] { return gpgpu::eglDevices(); });
  m.def("grid", [](const std::vector<std::size_t>& shape) {
    gpgpu::TexelGrid grid = gridOf(shape);
    return std::make_pair(grid.width, grid.height);
  });

  py::class_<ArrayCore>(m, "Array")
      .def_readonly("shape", &ArrayCore::shape)
      .def_readonly("floats", &ArrayCore::floats)
      .def_property_readonly(
          "grid",
          [](const ArrayCore& a) { return std::make_pair(a.array->width, a.array->height); })
      .def_property(
          "edge", [](const ArrayCore& a) { return std::string(gpgpu::edgeName(a.array->edge())); },
          [](ArrayCore& a, const std::string& name) {
            gpgpu::Edge edge = edgeOf(name);
            GpuArray& array = a.live();
            py::gil_scoped_release unlocked;
            array.setEdge(edge);
          })
      .def("read",
           [](ArrayCore& a, py::array out) {
             requireFloats(out, "out");
             if (!out.writeable()) throw py::value_error("out is read-only");
             if (std::size_t(out.size()) != a.floats) {
               throw py::value_error("out holds " + std::to_string(out.size()) +
                                     " floats; the array has " + std::to_string(a.floats));
             }
             float* data = static_cast<float*>(out.mutable_data());
             GpuArray& array = a.live();
             py::gil_scoped_release unlocked;
             download(array, data, a.floats);
           })
      .def("set",
           [](ArrayCore& a, py::array data) {
             requireFloats(data, "data");
             if (shapeOf(data) != a.shape) {
               throw py::value_error("data has shape " + gpgpu::shapeText(shapeOf(data)) +
                                     "; the array has " + gpgpu::shapeText(a.shape));
             }
             const float* floats = static_cast<const float*>(data.data());
             GpuArray& array = a.live();
             py::gil_scoped_release unlocked;
             upload(array, floats, a.floats);
           })
      .def("copy", [](ArrayCore& a) {
        GpuArray& source = a.live();
        SharedContext& s = *a.shared;
        py::gil_scoped_release unlocked;
        if (!s.copier) {
          s.copier = std::make_unique<gpgpu::Kernel>(*s.context,
                                                     " gl_FragColor = texture2D(src, location);\n",
                                                     std::vector<std::string>{"src"});
        }
        gpgpu::TexelGrid grid{source.width, source.height, a.floats};
        auto copy = makeArray(a.shared, a.shape, grid, nullptr, false, source.edge());
        s.copier->run(*copy->array, {&source});
        return copy;
      });

  py::class_<ContextCore>(m, "Context")
      .def(py::init<bool, const std::string&>())
      .def_property_readonly("generation",
                             [](const ContextCore& c) { return c.shared->generation; })
      .def_property_readonly("window",
                             [](const ContextCore& c) { return c.shared->kind == WINDOW; })
      .def_property_readonly("closed", [](const ContextCore& c) { return !c.shared->context; })
      .def_property_readonly("programs_built",
                             [](const ContextCore& c) { return c.shared->programsBuilt; })
      .def_property_readonly(
          "max_texture_size",
          [](const ContextCore& c) { return c.shared->live().gl().maxTextureSize; })
      .def_property_readonly("renderer",
                             [](const ContextCore& c) {
                               c.shared->live();
                               const GLubyte* text = glGetString(GL_RENDERER);
                               return std::string(text ? reinterpret_cast<const char*>(text) : "");
                             })
      .def("close", [](ContextCore& c) { c.shared->close(); })
      .def("array",
           [](ContextCore& c, py::array data, const std::string& edge) {
             requireFloats(data, "data");
             std::vector<std::size_t> shape = shapeOf(data);
             gpgpu::TexelGrid grid = gridOf(shape);
             gpgpu::Edge e = edgeOf(edge);
             const float* floats = static_cast<const float*>(data.data());
             py::gil_scoped_release unlocked;
             return makeArray(c.shared, shape, grid, floats, false, e);
           })
      .def("empty",
           [](ContextCore& c, std::vector<std::size_t> shape, bool zero, const std::string& edge) {
             gpgpu::TexelGrid grid = gridOf(shape);
             gpgpu::Edge e = edgeOf(edge);
             py::gil_scoped_release unlocked;
             return makeArray(c.shared, shape, grid, nullptr, zero, e);
           })
      .def("reduce",
           [](ContextCore& c, ArrayCore& a, const std::string& op) {
             gpgpu::ReduceOp reduceOp = gpgpu::reduceOpNamed(op);
             GpuArray& array = a.live();
             gpgpu::Reducer& reducer = c.shared->reduction();
             gpgpu::Float4 result;
             {
               py::gil_scoped_release unlocked;
               result = reducer.reduce(array, reduceOp, a.padded() ? a.floats : 0);
             }
             return float4(result);
           })
      .def("show",
           [](ContextCore& c, ArrayCore& a, py::object title) {
             GpuArray& array = a.live();
             if (c.shared->kind != WINDOW) {
               misuse("show needs a window: make the context with gpgpu.Context(window=True)");
             }
             std::string text = title.is_none() ? "" : title.cast<std::string>();
             py::gil_scoped_release unlocked;
             showArray(&array, title.is_none() ? nullptr : text.c_str());
           })
      .def("gl_objects", [](ContextCore& c, GLuint limit) {
        c.shared->live();
        py::dict counts;
        counts["textures"] = countNames(glIsTexture, limit);
        counts["framebuffers"] = countNames(glIsFramebufferEXT, limit);
        counts["programs"] = countNames(glIsProgram, limit);
        return counts;
      });

  py::class_<KernelCore>(m, "Kernel")
      .def(py::init<ContextCore&, const std::string&, std::vector<std::string>,
                    std::vector<std::string>,
                    const std::vector<std::pair<std::string, std::string>>&, const std::string&>())
      .def_property_readonly("source", [](const KernelCore& k) { return k.kernel->source(); })
      .def_property_readonly(
          "program", [](const KernelCore& k) { return std::uintptr_t(k.kernel->program()); })
      .def("run",
           [](KernelCore& k, const std::vector<ArrayCore*>& outputs,
              const std::vector<ArrayCore*>& inputs, const py::sequence& given) {
             Call call(k, outputs, inputs, given);
             py::gil_scoped_release unlocked;
             call.kernel.run(call.outs, call.ins, call.values);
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
              int every) {
             gpgpu::Kernel& kernel = k.live();
             gpgpu::Arrays outs = gpuArrays(outputs), ins = gpuArrays(inputs);
             gpgpu::Arrays back = gpuArrays(feedback, true);
             gpgpu::Values values = k.values(given);
             if (every < 1) throw py::value_error("every must be at least 1");
             std::function<bool(int)> afterPass;
             if (!callback.is_none()) {
               afterPass = [&](int pass) {
                 if (pass % every) return true;
                 py::gil_scoped_acquire locked;
                 callback(pass);
                 return true;
               };
             }
             Iterating guard(k);
             py::gil_scoped_release unlocked;
             kernel.iterate(outs, back, passes, ins, values, afterPass);
           })
      .def("reduce",
           [](KernelCore& k, int width, int height, std::size_t floats, const std::string& op,
              const std::vector<ArrayCore*>& inputs, const py::sequence& given) {
             gpgpu::ReduceOp reduceOp = gpgpu::reduceOpNamed(op);
             gpgpu::Kernel& kernel = k.live();
             gpgpu::Arrays ins = gpuArrays(inputs);
             gpgpu::Values values = k.values(given);
             gpgpu::Reducer& reducer = k.shared->reduction();
             gpgpu::Float4 result;
             {
               py::gil_scoped_release unlocked;
               result = reducer.reduce(kernel, width, height, reduceOp, ins, values, floats);
             }
             return float4(result);
           });
}
