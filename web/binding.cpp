// The JavaScript binding of the browser's build (embind): contexts, arrays,
// kernels and reductions as thin objects over the library's, which decides
// every rule of a call. A refusal of the library crosses into JavaScript as
// an Error carrying the library's kind and sentence (web/gpgpu.js gives it
// its class). The binding makes no GL call of its own.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/kernel.h"
#include "lib/reduce.h"
#include "rules/calls.h"
#include "rules/error.h"

using emscripten::val;

namespace {

const char* kindName(gpgpu::ErrorKind kind) {
  switch (kind) {
    case gpgpu::ErrorKind::BUILD:
      return "BUILD";
    case gpgpu::ErrorKind::MISSING_FEATURE:
      return "MISSING_FEATURE";
    case gpgpu::ErrorKind::RESOURCE:
      return "RESOURCE";
    case gpgpu::ErrorKind::MISUSE:
      break;
  }
  return "MISUSE";
}

// A refusal of the binding's own (a closed context, a freed array), thrown
// as a C++ exception so that every frame between unwinds.
struct Refusal {
  const char* kind;
  std::string message;
};

[[noreturn]] void throwJs(const char* kind, const std::string& message) {
  throw Refusal{kind, message};
}

// What crosses into JavaScript, gathered once the C++ exception is over.
struct Failure {
  std::string kind, message, source, log, section;
  int line = 0;
  bool build = false;
};

[[noreturn]] void raise(const Failure& failure) {
  val thrown = val::global("Error").new_(val(failure.message));
  thrown.set("gpgpuKind", val(failure.kind));
  if (failure.build) {
    thrown.set("source", val(failure.source));
    thrown.set("log", val(failure.log));
    thrown.set("section", val(failure.section));
    thrown.set("line", val(failure.line));
  }
  thrown.throw_();
}

// Runs `call`, turning the library's Error (and anything else C++ throws)
// into a JavaScript exception, raised after the C++ one has been freed.
template <class Call>
auto guarded(Call&& call) -> decltype(call()) {
  Failure failure;
  try {
    return call();
  } catch (const gpgpu::Error& error) {
    failure.kind = kindName(error.kind());
    failure.message = error.what();
    if (error.kind() == gpgpu::ErrorKind::BUILD) {
      failure.build = true;
      failure.source = error.source();
      failure.log = error.log();
      failure.section = error.section();
      failure.line = error.line();
    }
  } catch (const Refusal& refusal) {
    failure.kind = refusal.kind;
    failure.message = refusal.message;
  } catch (const std::bad_alloc&) {
    failure.kind = "RESOURCE";
    failure.message = "out of memory in the WebAssembly module";
  } catch (const std::exception& error) {
    failure.kind = "INTERNAL";
    failure.message = error.what();
  }
  raise(failure);
}

// What JavaScript holds: the library's context and what lives with it.
struct ContextHold {
  std::unique_ptr<gpgpu::Context> context;
  std::unique_ptr<gpgpu::Reducer> reducer;
  int programsBuilt = 0;
  unsigned arraysMade = 0;

  gpgpu::Context& live() {
    if (!context) throwJs("MISUSE", "the context is closed");
    return *context;
  }
  gpgpu::Reducer& reduction() {
    if (!reducer) reducer = std::make_unique<gpgpu::Reducer>(live());
    return *reducer;
  }
};
using HoldPtr = std::shared_ptr<ContextHold>;

std::vector<std::size_t> sizesOf(const val& list) {
  std::vector<std::size_t> sizes;
  const unsigned n = list["length"].as<unsigned>();
  for (unsigned i = 0; i < n; i++) sizes.push_back(std::size_t(list[i].as<double>()));
  return sizes;
}

std::vector<std::string> textsOf(const val& list) {
  std::vector<std::string> texts;
  const unsigned n = list["length"].as<unsigned>();
  for (unsigned i = 0; i < n; i++) texts.push_back(list[i].as<std::string>());
  return texts;
}

val listOf(const std::vector<std::string>& texts) {
  val list = val::array();
  for (const auto& text : texts) list.call<void>("push", val(text));
  return list;
}

val floatsOf(const std::vector<float>& numbers) {
  val list = val::global("Float32Array").new_(val(unsigned(numbers.size())));
  for (std::size_t i = 0; i < numbers.size(); i++) list.set(unsigned(i), val(numbers[i]));
  return list;
}

// Bytes on the wasm heap that nothing clears first: a typed array's bytes
// are copied in once with one set(), and a read-back writes every byte
// before a view of them is copied out.
class HeapBytes {
 public:
  explicit HeapBytes(std::size_t size) : size_(size), bytes_(new unsigned char[size ? size : 1]) {}
  unsigned char* data() { return bytes_.get(); }
  // The bytes of `typed` (a Uint8Array of exactly size() bytes).
  void copyFrom(const val& typed) {
    val(emscripten::typed_memory_view(size_, bytes_.get())).call<void>("set", typed);
  }
  // A typed array of its own holding the first `count` values of T here.
  template <class T>
  val copied(std::size_t count) const {
    return val(emscripten::typed_memory_view(count, reinterpret_cast<const T*>(bytes_.get())))
        .call<val>("slice");
  }

 private:
  std::size_t size_;
  std::unique_ptr<unsigned char[]> bytes_;
};

std::size_t valuesOf(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (std::size_t s : shape) n *= s;
  return n;
}

class WebArray {
 public:
  WebArray(HoldPtr hold, const std::vector<std::size_t>& shape, gpgpu::Element element,
           gpgpu::Edge edge, const void* data, bool clear)
      : hold_(std::move(hold)) {
    gpgpu::Context& context = hold_->live();
    // No name of the toolkit's own: the library tells an unnamed array by
    // its shape and dtype, or by the kernel's name for it, as in Python.
    ++hold_->arraysMade;
    const std::string name;
    if (clear || data) {
      array_ = std::make_unique<gpgpu::Array>(&context, name, shape, element, data);
    } else {
      array_ =
          std::make_unique<gpgpu::Array>(&context, name, shape, element, gpgpu::Array::Uncleared{});
    }
    array_->setEdge(edge);
  }

  gpgpu::Array& live() {
    hold_->live();
    if (!array_) throwJs("MISUSE", "the array is freed");
    return *array_;
  }

  val shape() {
    return guarded([&] {
      val list = val::array();
      for (std::size_t s : live().shape()) list.call<void>("push", val(double(s)));
      return list;
    });
  }
  std::string dtype() {
    return guarded([&] { return std::string(gpgpu::elementName(live().format().element)); });
  }
  std::string edge() {
    return guarded([&] { return std::string(gpgpu::edgeName(live().edge())); });
  }
  void setEdge(const std::string& name) {
    guarded([&] { live().setEdge(gpgpu::edgeNamed(name)); });
  }
  // The array's own values, in C order, into a typed array of its element
  // (float16 as its bits in a Uint16Array).
  val read() {
    return guarded([&] {
      gpgpu::Array& array = live();
      const gpgpu::Element element = array.format().element;
      const std::size_t count = valuesOf(array.shape());
      // Read into heap memory left as it is (the read writes all of it),
      // then copied once into the typed array that JavaScript keeps.
      HeapBytes bytes(count * gpgpu::elementBytes(element));
      array.readValues(bytes.data(), 0, count);
      if (element == gpgpu::Element::FLOAT32) return bytes.copied<float>(count);
      if (element == gpgpu::Element::FLOAT16) return bytes.copied<std::uint16_t>(count);
      return bytes.copied<std::uint8_t>(count);
    });
  }
  // Writes the array's own values from the bytes of a typed array whose
  // element the front end has checked against the array's.
  void write(const val& bytes) {
    guarded([&] {
      gpgpu::Array& array = live();
      const std::size_t given = bytes["length"].as<std::size_t>();
      const std::size_t needed =
          valuesOf(array.shape()) * gpgpu::elementBytes(array.format().element);
      if (given != needed) {
        throwJs("MISUSE", "the data holds " + std::to_string(given) + " bytes; the array " +
                              gpgpu::shapeText(array.shape()) + " of " +
                              gpgpu::elementName(array.format().element) + " takes " +
                              std::to_string(needed));
      }
      HeapBytes data(given);
      data.copyFrom(bytes);
      array.writeValues(data.data());
    });
  }
  void free() { array_.reset(); }

 private:
  HoldPtr hold_;
  std::unique_ptr<gpgpu::Array> array_;
};

std::optional<gpgpu::ArrayLike> likeOf(WebArray* array) {
  if (!array) return std::nullopt;
  gpgpu::Array& a = array->live();
  return gpgpu::ArrayLike{"", a.shape(), a.format().element, a.edge()};
}

gpgpu::Arrays arraysOf(const val& list, bool nullable = false) {
  gpgpu::Arrays arrays;
  const unsigned n = list["length"].as<unsigned>();
  for (unsigned i = 0; i < n; i++) {
    val item = list[i];
    if (item.isNull() || item.isUndefined()) {
      if (!nullable) throwJs("MISUSE", "an array is missing");
      arrays.push_back(nullptr);
    } else {
      arrays.push_back(&item.as<WebArray*>(emscripten::allow_raw_pointers())->live());
    }
  }
  return arrays;
}

// Where a call stands in a larger computation: [firstPass, x, y, width, height].
gpgpu::Place placeOf(const val& p) {
  if (p.isNull() || p.isUndefined()) return {};
  return {p[0].as<int>(), p[1].as<int>(), p[2].as<int>(), p[3].as<int>(), p[4].as<int>()};
}

class WebContext;

class WebKernel {
 public:
  WebKernel(WebContext& owner, const std::string& body, const val& inputs, const val& outputs,
            const val& params, const std::string& prelude);

  gpgpu::Kernel& live() {
    hold_->live();
    if (!kernel_) throwJs("MISUSE", "the kernel is freed");
    return *kernel_;
  }
  val inputs() {
    return guarded([&] { return listOf(live().inputs()); });
  }
  val outputs() {
    return guarded([&] { return listOf(live().outputNames()); });
  }
  std::string source() {
    return guarded([&] { return live().source(); });
  }
  // The parameters' values in their declared order, each a list of numbers,
  // checked by the library against its parameter's type.
  gpgpu::Values values(const val& given) {
    gpgpu::Values values;
    const auto& params = live().parameters();
    for (std::size_t i = 0; i < params.size(); i++) {
      val numbers = given[unsigned(i)];
      std::vector<double> list;
      const unsigned n = numbers["length"].as<unsigned>();
      for (unsigned j = 0; j < n; j++) list.push_back(numbers[j].as<double>());
      values.emplace(params[i].name, gpgpu::parameterValue(params[i], list));
    }
    return values;
  }
  // A new output by the library's rule: like the input it feeds back into,
  // else of `shape` or like the first input, of `dtype` where given.
  WebArray* output(WebArray* fed, const val& shape, WebArray* first, const std::string& dtype) {
    return guarded([&] {
      std::optional<gpgpu::Element> element;
      if (!dtype.empty()) element = gpgpu::elementNamed(dtype);
      std::optional<std::vector<std::size_t>> sizes;
      if (!shape.isNull() && !shape.isUndefined()) sizes = sizesOf(shape);
      gpgpu::NewOutput made =
          gpgpu::newOutput(live().writesEveryTexel(), likeOf(fed), sizes, likeOf(first), element);
      return new WebArray(hold_, made.shape, made.element, made.edge, nullptr, made.clear);
    });
  }
  void run(const val& outputs, const val& inputs, const val& given, const val& place) {
    guarded([&] {
      gpgpu::Kernel& kernel = live();
      gpgpu::Arrays outs = arraysOf(outputs), ins = arraysOf(inputs);
      checkLimitsOf(outs, ins);
      kernel.run(outs, ins, values(given), placeOf(place));
    });
  }
  // The index in the inputs of each output's feedback input, -1 for none.
  val pairFeedback(const val& pairs) {
    return guarded([&] {
      gpgpu::FeedbackPairs list;
      const unsigned n = pairs["length"].as<unsigned>();
      for (unsigned i = 0; i < n; i++) {
        list.emplace_back(pairs[i][0].as<std::string>(), pairs[i][1].as<std::string>());
      }
      val indices = val::array();
      for (std::size_t i : gpgpu::pairFeedback(live().outputNames(), live().inputs(), list)) {
        indices.call<void>("push", val(i == gpgpu::NO_FEEDBACK ? -1 : int(i)));
      }
      return indices;
    });
  }
  // `passes` passes; `every` and `reduce` as gpgpu-run's --reduce-every K
  // OP --stop-below X (`reduce` empty: no stop). Returns the passes run.
  int iterate(const val& outputs, const val& feedback, int passes, const val& inputs,
              const val& given, const val& place, int every, const std::string& reduce,
              double stopBelow, bool stops) {
    return guarded([&] {
      gpgpu::Kernel& kernel = live();
      gpgpu::Arrays outs = arraysOf(outputs), ins = arraysOf(inputs);
      gpgpu::Arrays back = arraysOf(feedback, true);
      gpgpu::Values vals = values(given);
      checkLimitsOf(outs, ins);
      gpgpu::checkPasses(passes, placeOf(place).firstPass);
      int ran = 0;
      std::function<bool(int)> after = [&](int pass) {
        ran = pass;
        return true;
      };
      std::optional<gpgpu::ReduceStop> stop;
      if (!reduce.empty()) {
        stop.emplace(reduce, every, stops, stopBelow);
        gpgpu::Reducer& reducer = hold_->reduction();
        gpgpu::Array& first = *outs.at(0);
        after = [&, reducer = &reducer, first = &first](int pass) {
          ran = pass;
          if (!stop->due(pass)) return true;
          return stop->goesOn(reducer->reduceArray(*first, stop->op));
        };
      }
      kernel.iterate(outs, back, passes, ins, vals, after, false, placeOf(place));
      return ran;
    });
  }
  val reduce(const val& shape, const std::string& op, const val& inputs, const val& given) {
    return guarded([&] {
      gpgpu::ReduceOp reduceOp = gpgpu::reduceOpNamed(op);
      gpgpu::TexelGrid grid = gpgpu::texelGrid(sizesOf(shape));
      gpgpu::Kernel& kernel = live();
      gpgpu::Arrays ins = arraysOf(inputs);
      gpgpu::Values vals = values(given);
      return floatsOf(hold_->reduction().reduceMap(kernel, grid, reduceOp, ins, vals));
    });
  }
  void free() { kernel_.reset(); }

 private:
  void checkLimitsOf(const gpgpu::Arrays& outs, const gpgpu::Arrays& ins) {
    gpgpu::checkCallLimits(hold_->live().gl(), *kernel_, outs, ins);
  }

  HoldPtr hold_;
  std::unique_ptr<gpgpu::Kernel> kernel_;
};

class WebContext {
 public:
  WebContext() : hold_(std::make_shared<ContextHold>()) {
    hold_->context = std::make_unique<gpgpu::Context>(gpgpu::HEADLESS, "", gpgpu::GlApi::GLES);
  }
  WebKernel* kernel(const std::string& body, const val& inputs, const val& outputs,
                    const val& params, const std::string& prelude);
  HoldPtr& hold() { return hold_; }

  // A new array of `shape` and `dtype` (a NumPy name), zeros or the bytes of
  // `data` (null: zeros; `clear` false: left for a pass to write whole).
  WebArray* array(const val& shape, const std::string& dtype, const std::string& edge,
                  const val& data) {
    return guarded([&] {
      gpgpu::Element element = gpgpu::elementNamed(dtype);
      gpgpu::Edge e = gpgpu::edgeNamed(edge);
      std::vector<std::size_t> sizes = sizesOf(shape);
      if (data.isNull() || data.isUndefined()) {
        return new WebArray(hold_, sizes, element, e, nullptr, true);
      }
      const std::size_t given = data["length"].as<std::size_t>();
      const std::size_t needed = valuesOf(sizes) * gpgpu::elementBytes(element);
      if (given != needed) {
        throwJs("MISUSE", "the data holds " + std::to_string(given) + " bytes; an array " +
                              gpgpu::shapeText(sizes) + " of " + dtype + " takes " +
                              std::to_string(needed));
      }
      HeapBytes bytes(given);
      bytes.copyFrom(data);
      return new WebArray(hold_, sizes, element, e, bytes.data(), true);
    });
  }
  val reduce(WebArray& array, const std::string& op) {
    return guarded([&] {
      gpgpu::ReduceOp reduceOp = gpgpu::reduceOpNamed(op);
      return floatsOf(hold_->reduction().reduceArray(array.live(), reduceOp));
    });
  }
  void checkReduction(const std::string& op) {
    guarded([&] { gpgpu::reduceOpNamed(op); });
  }
  void finish() {
    guarded([&] { hold_->live().finish(); });
  }
  void close() {
    hold_->reducer.reset();
    hold_->context.reset();
  }
  bool closed() const { return !hold_->context; }
  std::string api() {
    return guarded([&] { return std::string(gpgpu::glApiName(hold_->live().gl().api)); });
  }
  std::string glString(unsigned name) {
    return guarded([&] { return hold_->live().gl().glString(name); });
  }
  int loopCap() {
    return guarded([&] { return gpgpu::loopCap(hold_->live()); });
  }
  int programsBuilt() const { return hold_->programsBuilt; }
  int programs() {
    return guarded([&] { return hold_->live().gl().countObjects(1 << 12).programs; });
  }
  int maxTextureSize() {
    return guarded([&] { return hold_->live().gl().maxTextureSize; });
  }
  int maxDrawBuffers() {
    return guarded([&] { return hold_->live().gl().maxDrawBuffers; });
  }

 private:
  HoldPtr hold_;
};

WebKernel::WebKernel(WebContext& owner, const std::string& body, const val& inputs,
                     const val& outputs, const val& params, const std::string& prelude)
    : hold_(owner.hold()) {
  {
    gpgpu::KernelOptions options;
    options.prelude = prelude;
    options.outputs = textsOf(outputs);
    const unsigned n = params["length"].as<unsigned>();
    for (unsigned i = 0; i < n; i++) {
      options.parameters.push_back(
          {params[i][0].as<std::string>(), gpgpu::paramTypeNamed(params[i][1].as<std::string>())});
    }
    kernel_ =
        std::make_unique<gpgpu::Kernel>(hold_->live(), body, textsOf(inputs), std::move(options));
    hold_->programsBuilt++;
  }
}

WebKernel* WebContext::kernel(const std::string& body, const val& inputs, const val& outputs,
                              const val& params, const std::string& prelude) {
  return guarded([&] { return new WebKernel(*this, body, inputs, outputs, params, prelude); });
}

WebContext* makeContext() {
  return guarded([] { return new WebContext(); });
}

// The checks a front end asks before it has anything to call.
void checkPasses(int passes, int firstPass) {
  guarded([&] { gpgpu::checkPasses(passes, firstPass); });
}
void checkDtype(const std::string& name) {
  guarded([&] { gpgpu::elementNamed(name); });
}
void checkEdge(const std::string& name) {
  guarded([&] { gpgpu::edgeNamed(name); });
}
val names(const std::string& which) {
  if (which == "edges") return listOf(gpgpu::edgeNames());
  if (which == "dtypes") return listOf(gpgpu::elementNames());
  if (which == "reductions") return listOf(gpgpu::reduceOpNames());
  return listOf(gpgpu::paramTypeNames());
}

}  // namespace

EMSCRIPTEN_BINDINGS(gpgpu_web) {
  using emscripten::allow_raw_pointers;
  using emscripten::class_;
  using emscripten::function;
  class_<WebArray>("Array")
      .function("shape", &WebArray::shape)
      .function("dtype", &WebArray::dtype)
      .function("edge", &WebArray::edge)
      .function("setEdge", &WebArray::setEdge)
      .function("read", &WebArray::read)
      .function("write", &WebArray::write)
      .function("free", &WebArray::free);
  class_<WebKernel>("Kernel")
      .function("inputs", &WebKernel::inputs)
      .function("outputs", &WebKernel::outputs)
      .function("source", &WebKernel::source)
      .function("output", &WebKernel::output, allow_raw_pointers())
      .function("run", &WebKernel::run)
      .function("pairFeedback", &WebKernel::pairFeedback)
      .function("iterate", &WebKernel::iterate)
      .function("reduce", &WebKernel::reduce)
      .function("free", &WebKernel::free);
  class_<WebContext>("Context")
      .function("kernel", &WebContext::kernel, allow_raw_pointers())
      .function("array", &WebContext::array, allow_raw_pointers())
      .function("reduce", &WebContext::reduce)
      .function("checkReduction", &WebContext::checkReduction)
      .function("finish", &WebContext::finish)
      .function("close", &WebContext::close)
      .function("closed", &WebContext::closed)
      .function("api", &WebContext::api)
      .function("glString", &WebContext::glString)
      .function("loopCap", &WebContext::loopCap)
      .function("programsBuilt", &WebContext::programsBuilt)
      .function("programs", &WebContext::programs)
      .function("maxTextureSize", &WebContext::maxTextureSize)
      .function("maxDrawBuffers", &WebContext::maxDrawBuffers);
  function("makeContext", &makeContext, allow_raw_pointers());
  function("checkPasses", &checkPasses);
  function("checkDtype", &checkDtype);
  function("checkEdge", &checkEdge);
  function("names", &names);
}
