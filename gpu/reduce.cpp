#include "gpu/reduce.h"

#include <cmath>
#include <limits>

#include "glsl/text.h"

namespace gpgpu {
namespace {

// Chooses b's channels where `takeB` holds: unlike mix(), a NaN in the
// channel not taken cannot leak into the result.
const char* const PICK =
    "vec4 pick(vec4 a, vec4 b, bvec4 takeB) {\n"
    "  vec4 r = a;\n"
    "  if (takeB.x) r.x = b.x;\n"
    "  if (takeB.y) r.y = b.y;\n"
    "  if (takeB.z) r.z = b.z;\n"
    "  if (takeB.w) r.w = b.w;\n"
    "  return r;\n"
    "}\n";

// GLSL's min and max may drop a NaN operand; NumPy's keep it.
const char* const COMBINE_SUM = "vec4 combine(vec4 x, vec4 y) { return x + y; }\n";
const char* const COMBINE_MIN =
    "vec4 combine(vec4 x, vec4 y) {\n"
    "  return pick(pick(min(x, y), x, notEqual(x, x)), y, notEqual(y, y));\n"
    "}\n";
const char* const COMBINE_MAX =
    "vec4 combine(vec4 x, vec4 y) {\n"
    "  return pick(pick(max(x, y), x, notEqual(x, x)), y, notEqual(y, y));\n"
    "}\n";

// One source texel, or the identity where the texel lies past the grid or
// past the last counted float (`last` is that float's texel, `lastMask` its
// counted channels).
const char* const FETCH =
    "vec4 fetch(vec2 t) {\n"
    "  if (t.x >= srcSize.x || t.y >= srcSize.y) return identity;\n"
    "  vec4 v = texture2D(src, (t + 0.5) / srcSize);\n"
    "  if (t.y < last.y || (t.y == last.y && t.x < last.x)) return v;\n"
    "  if (t.y == last.y && t.x == last.x) return pick(identity, v, greaterThan(lastMask, "
    "vec4(0.5)));\n"
    "  return identity;\n"
    "}\n";

// Each destination texel combines a 2 x 2 block, in pairs: a tree.
const char* const STEP_BODY =
    " vec2 b = floor(gl_FragCoord.xy) * 2.0;\n"
    " gl_FragColor = combine(combine(fetch(b), fetch(b + vec2(1.0, 0.0))),\n"
    "                        combine(fetch(b + vec2(0.0, 1.0)), fetch(b + vec2(1.0, 1.0))));\n";

float identityOf(ReduceOp op) {
  float inf = std::numeric_limits<float>::infinity();
  return op == ReduceOp::SUM ? 0.0f : op == ReduceOp::MIN ? inf : -inf;
}

}  // namespace

const char* reduceOpName(ReduceOp op) {
  return op == ReduceOp::SUM ? "sum" : op == ReduceOp::MIN ? "min" : "max";
}

std::vector<std::string> reduceOpNames() {
  std::vector<std::string> names;
  for (ReduceOp op : {ReduceOp::SUM, ReduceOp::MIN, ReduceOp::MAX})
    names.push_back(reduceOpName(op));
  return names;
}

ReduceOp reduceOpNamed(const std::string& name) {
  for (ReduceOp op : {ReduceOp::SUM, ReduceOp::MIN, ReduceOp::MAX}) {
    if (name == reduceOpName(op)) return op;
  }
  throw Error(ErrorKind::MISUSE, quoted(name, 40) + " is not a reduction: give sum, min or max");
}

Reducer::Reducer(GpuContext& context) : context_(&context), own_(context.glShared()) {}

Reducer::~Reducer() = default;

GpuArray& Reducer::scratch(int width, int height, int role) {
  std::unique_ptr<GpuArray>& array = scratch_[{width, height, role}];
  if (!array) {
    array = std::make_unique<GpuArray>(
        &own_, "reduce" + std::to_string(width) + "x" + std::to_string(height), width, height,
        nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  }
  return *array;
}

Kernel& Reducer::step(ReduceOp op) {
  std::unique_ptr<Kernel>& kernel = steps_[op];
  if (!kernel) {
    const char* combine = op == ReduceOp::SUM   ? COMBINE_SUM
                          : op == ReduceOp::MIN ? COMBINE_MIN
                                                : COMBINE_MAX;
    KernelOptions options;
    options.prelude = std::string(PICK) + combine + FETCH;
    options.parameters = {{"srcSize", ParamType::VEC2},
                          {"identity", ParamType::VEC4},
                          {"last", ParamType::VEC2},
                          {"lastMask", ParamType::VEC4}};
    options.resample = {"src"};  // each pass reads a grid twice its own
    kernel = std::make_unique<Kernel>(own_, STEP_BODY, std::vector<std::string>{"src"}, options);
  }
  return *kernel;
}

Float4 Reducer::reduce(GpuArray& array, ReduceOp op, std::size_t floats) {
  int width = array.width, height = array.height;
  const std::size_t channels = std::size_t(array.grid().channels);
  std::size_t all = channels * width * height;
  if (floats > all) {
    throw Error(ErrorKind::MISUSE, "cannot reduce the first " + std::to_string(floats) +
                                       " values of '" + array.name + "', which holds " +
                                       std::to_string(all));
  }
  if (floats == 0) floats = array.grid().values;
  Kernel& kernel = step(op);
  float id = identityOf(op);
  // The last counted float's texel and channels; later passes count all.
  std::size_t lastTexel = (floats - 1) / channels;
  int lastChannels = int((floats - 1) % channels) + 1;
  Values values{{"identity", Value(id, id, id, id)},
                {"last", Value(float(lastTexel % width), float(lastTexel / width))},
                {"lastMask", Value(lastChannels > 0 ? 1.0f : 0.0f, lastChannels > 1 ? 1.0f : 0.0f,
                                   lastChannels > 2 ? 1.0f : 0.0f, lastChannels > 3 ? 1.0f : 0.0f)},
                {"srcSize", Value(float(width), float(height))}};
  GpuArray* source = &array;
  // A 1 x 1 array still takes one pass: its last float may be padding.
  do {
    int w = (width + 1) / 2, h = (height + 1) / 2;
    GpuArray& dest = scratch(w, h);
    values.at("srcSize") = Value(float(width), float(height));
    kernel.run(dest, {source}, values);
    values.at("last") = Value(0.0f, float(h));
    source = &dest;
    width = w;
    height = h;
  } while (width > 1 || height > 1);
  Float4 result;
  source->read(result.data(), 1, 1, 0, 0);
  return result;
}

Float4 Reducer::reduce(Kernel& map, int width, int height, ReduceOp op, const Arrays& inputs,
                       const Values& values, std::size_t floats) {
  Arrays bound = inputs;
  if (bound.empty()) {
    for (const std::string& name : map.inputs()) bound.push_back(context_->find(name));
  }
  GpuArray& mapped = scratch(width, height, 1);
  map.run(mapped, bound, values);
  return reduce(mapped, op, floats);
}

namespace {
// A reduction in the array's own units: a uint8 array's values are 0 to
// 255 on the host and value / 255 in kernels; its min and max are whole.
std::vector<float> ownUnits(const Float4& result, int channels, Element element, ReduceOp op) {
  std::vector<float> values(result.begin(), result.begin() + channels);
  if (element == Element::UINT8) {
    for (float& v : values) v = op == ReduceOp::SUM ? v * 255.0f : std::nearbyint(v * 255.0f);
  }
  return values;
}
}  // namespace

std::vector<float> Reducer::reduceArray(GpuArray& array, ReduceOp op) {
  Float4 result = reduce(array, op);
  return ownUnits(result, array.grid().channels, array.format().element, op);
}

std::vector<float> Reducer::reduceMap(Kernel& map, const TexelGrid& grid, ReduceOp op,
                                      const Arrays& inputs, const Values& values) {
  // The map's result is four float32 channels a texel; a grid of fewer
  // counts only its own channels, and a one-dimensional one its own lanes.
  Float4 result =
      reduce(map, grid.width, grid.height, op, inputs, values, grid.padding() ? grid.values : 0);
  return ownUnits(result, grid.channels, Element::FLOAT32, op);
}

}  // namespace gpgpu
