#include "lib/reduce.h"

#include <cmath>
#include <limits>

#include "rules/name_table.h"
#include "rules/text.h"

namespace gpgpu {
namespace {

// Chooses b's channels where `takeB` holds: unlike mix(), a NaN in the
// channel not taken cannot leak into the result. Selections, not branches:
// a pass inlines this hundreds of times, and branches there cost the
// renderer's compiler seconds.
const char* const PICK =
    "vec4 pick(vec4 a, vec4 b, bvec4 takeB) {\n"
    "  return vec4(takeB.x ? b.x : a.x, takeB.y ? b.y : a.y, takeB.z ? b.z : a.z,\n"
    "              takeB.w ? b.w : a.w);\n"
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

// A source texel as it is read. A uint8 array's k reads as k / 255, which
// a float sum would add with a rounding each and scale back with another;
// rounded to its byte, each is a whole number, and float32 adds those
// exactly while every partial sum stays below 2^24.
const char* const SAMPLED =
    "vec4 sampled(vec2 t) { return texture2D(src, (t + 0.5) * srcScale); }\n";
const char* const SAMPLED_BYTES =
    "vec4 sampled(vec2 t) { return floor(texture2D(src, (t + 0.5) * srcScale) * 255.0 + 0.5); }\n";

// One source texel, read where the pass's grid needs no checks: a multiple
// of the block, every float counted.
const char* const FETCH = "vec4 fetch(vec2 t) { return sampled(t); }\n";

// One source texel, or the identity where the texel lies past the grid's
// width or past the last counted float (`last` is that float's texel,
// `lastMask` its counted channels); past the grid's height is past `last`.
const char* const CHECKED_FETCH =
    "vec4 fetch(vec2 t) {\n"
    "  vec4 v = sampled(t);\n"
    "  vec4 part = all(equal(t, last)) ? pick(identity, v, greaterThan(lastMask, vec4(0.5)))\n"
    "                                  : identity;\n"
    "  return t.x < srcSize.x && (t.y < last.y || (t.y == last.y && t.x < last.x)) ? v : part;\n"
    "}\n";

// The block side of a pass. llvmpipe shades a pass in tiles of 64 x 64
// output texels, a tile to a thread, and each pass has a fixed cost however
// small. Over a large grid, 4 x 4 blocks leave enough tiles to keep every
// thread busy, where 8 x 8 blocks of 2048 x 2048 leave 16 tiles, no more
// than a machine of many cores has threads. Over a smaller grid, 8 x 8
// blocks save passes; 16 x 16 would save one more at most sizes, but the
// renderer compiles a checked 16 x 16 sum several times slower than an 8 x 8
// one. docs/performance.md has the figures.
constexpr int WIDE_BLOCK = 4;
constexpr int BLOCK = 8;
constexpr double SMALL_GRID = 256.0 * 256.0;

int blockFor(int width, int height) {
  return double(width) * height > SMALL_GRID ? WIDE_BLOCK : BLOCK;
}

std::string number(int n) { return std::to_string(n) + ".0"; }

// Combines adjacent pairs, then adjacent pairs of those, and so on: a tree.
std::string tree(std::vector<std::string> terms) {
  while (terms.size() > 1) {
    std::vector<std::string> next;
    for (std::size_t i = 0; i + 1 < terms.size(); i += 2) {
      next.push_back("combine(" + terms[i] + ", " + terms[i + 1] + ")");
    }
    if (terms.size() % 2) next.push_back(terms.back());
    terms = std::move(next);
  }
  return terms[0];
}

std::string texelAt(int i, const std::string& row) {
  return "fetch(b + vec2(" + number(i) + ", " + row + "))";
}

// Each destination texel combines a block x block square of source texels.
// A sum adds them in a tree, each row's texels and then the rows, written
// out in full, so that each result has at most 2 log2(block) roundings and
// not one a texel (adding the identity past the grid is exact). min and max
// are exact in any order and idempotent: a loop over the rows (the first
// texel counted twice), which the compiler builds in a fraction of the time.
std::string stepBody(ReduceOp op, int block) {
  std::string text = " vec2 b = floor(gl_FragCoord.xy) * " + number(block) + ";\n";
  if (op != ReduceOp::SUM) {
    text += " vec4 r = fetch(b);\n for (int j = 0; j < " + std::to_string(block) +
            "; j++) {\n  float y = float(j);\n";
    for (int i = 0; i < block; i++) text += "  r = combine(r, " + texelAt(i, "y") + ");\n";
    return text + " }\n gl_FragColor = r;\n";
  }
  std::vector<std::string> rows;
  for (int j = 0; j < block; j++) {
    std::vector<std::string> texels;
    for (int i = 0; i < block; i++) texels.push_back(texelAt(i, number(j)));
    rows.push_back("r" + std::to_string(j));
    text += " vec4 " + rows.back() + " = " + tree(texels) + ";\n";
  }
  return text + " gl_FragColor = " + tree(rows) + ";\n";
}

float identityOf(ReduceOp op) {
  float inf = std::numeric_limits<float>::infinity();
  return op == ReduceOp::SUM ? 0.0f : op == ReduceOp::MIN ? inf : -inf;
}

}  // namespace

namespace {
constexpr NameTable<ReduceOp, 3> REDUCE_OPS{
    "a reduction", {{{ReduceOp::SUM, "sum"}, {ReduceOp::MIN, "min"}, {ReduceOp::MAX, "max"}}}};
}  // namespace

const char* reduceOpName(ReduceOp op) { return REDUCE_OPS.nameOf(op); }
std::vector<std::string> reduceOpNames() { return REDUCE_OPS.names(); }
ReduceOp reduceOpNamed(const std::string& name) { return REDUCE_OPS.named(name); }

ReduceStop::ReduceStop(const std::string& opName, int every, bool stops, double below)
    : op(reduceOpNamed(opName)), every(every), stops(stops), below(below) {
  if (every < 1) {
    throw Error(ErrorKind::MISUSE, "a reduction every " + std::to_string(every) +
                                       " passes cannot be: it is every 1 or more passes");
  }
  if (stops && !std::isfinite(below)) {
    throw Error(ErrorKind::MISUSE,
                "the stop below " + std::to_string(below) + " is not a finite number");
  }
}

Reducer::Reducer(Context& context) : context_(&context), own_(context.glShared()) {}

Reducer::~Reducer() = default;

namespace {
// A pass result's bytes: four float32 channels a texel.
std::size_t scratchBytesOf(const Array& array) {
  return std::size_t(array.width) * array.height * 4 * sizeof(float);
}
}  // namespace

Array& Reducer::scratch(int width, int height, int role) {
  const std::tuple<int, int, int> key{width, height, role};
  for (auto it = scratch_.begin(); it != scratch_.end(); ++it) {
    if (it->key != key) continue;
    scratch_.splice(scratch_.begin(), scratch_, it);
    return *scratch_.front().array;
  }
  // Made from a shape, so that its storage comes from the pool and goes
  // back to it.
  scratch_.push_front(
      {key, std::make_unique<Array>(
                &own_, "reduce" + std::to_string(width) + "x" + std::to_string(height),
                std::vector<std::size_t>{std::size_t(height), std::size_t(width), 4})});
  return *scratch_.front().array;
}

std::size_t Reducer::scratchBytes() const {
  std::size_t bytes = 0;
  for (const Scratch& kept : scratch_) bytes += scratchBytesOf(*kept.array);
  return bytes;
}

void Reducer::trimScratch() {
  const std::size_t cap = own_.gl().pool.cap();
  std::size_t bytes = scratchBytes();
  while (!scratch_.empty() && (scratch_.size() > KEPT_SCRATCH || bytes > cap)) {
    bytes -= scratchBytesOf(*scratch_.back().array);
    scratch_.pop_back();  // its storage goes to the pool, or is freed past its cap
  }
}

Kernel& Reducer::step(ReduceOp op, int block, bool checked, bool bytes) {
  std::unique_ptr<Kernel>& kernel = steps_[{op, block, checked, bytes}];
  if (!kernel) {
    const char* combine = op == ReduceOp::SUM   ? COMBINE_SUM
                          : op == ReduceOp::MIN ? COMBINE_MIN
                                                : COMBINE_MAX;
    KernelOptions options;
    options.prelude = std::string(PICK) + combine + (bytes ? SAMPLED_BYTES : SAMPLED) +
                      (checked ? CHECKED_FETCH : FETCH);
    if (checked) {
      options.parameters = {{"srcSize", ParamType::VEC2},
                            {"identity", ParamType::VEC4},
                            {"last", ParamType::VEC2},
                            {"lastMask", ParamType::VEC4}};
    }
    options.resample = {"src"};  // each pass reads a grid a block's side times its own
    kernel = std::make_unique<Kernel>(own_, stepBody(op, block), std::vector<std::string>{"src"},
                                      options);
  }
  return *kernel;
}

namespace {
// Runs its action when the scope ends, however it ends.
template <class Action>
struct AtExit {
  Action action;
  ~AtExit() { action(); }
};
template <class Action>
AtExit(Action) -> AtExit<Action>;
}  // namespace

Float4 Reducer::reduce(Array& array, ReduceOp op, std::size_t floats) {
  // Every pass result of this reduction is the most recently used: the
  // bounds leave them to the next reduction of these sizes.
  AtExit trim{[this] { trimScratch(); }};
  int width = array.width, height = array.height;
  const std::size_t channels = std::size_t(array.grid().channels);
  std::size_t all = channels * width * height;
  if (floats > all) {
    throw Error(ErrorKind::MISUSE, "cannot reduce the first " + std::to_string(floats) +
                                       " values of the array" + nameAfter(array) +
                                       ", which holds " + std::to_string(all));
  }
  if (floats == 0) floats = array.grid().values;
  float id = identityOf(op);
  // The last counted float's texel and channels; later passes count all.
  std::size_t lastTexel = (floats - 1) / channels;
  int lastChannels = int((floats - 1) % channels) + 1;
  Values values{{"identity", Value(id, id, id, id)},
                {"last", Value(float(lastTexel % width), float(lastTexel / width))},
                {"lastMask", Value(lastChannels > 0 ? 1.0f : 0.0f, lastChannels > 1 ? 1.0f : 0.0f,
                                   lastChannels > 2 ? 1.0f : 0.0f, lastChannels > 3 ? 1.0f : 0.0f)},
                {"srcSize", Value(float(width), float(height))}};
  bool partial = floats < all;
  // The first pass reads a uint8 array as its bytes; every later pass reads
  // the float32 results of the one before.
  bool bytes = array.format().element == Element::UINT8;
  Array* source = &array;
  // A 1 x 1 array still takes one pass: its last float may be padding.
  do {
    int block = blockFor(width, height);
    int w = (width + block - 1) / block, h = (height + block - 1) / block;
    // Only a pass whose blocks run past the grid, or that leaves floats out,
    // pays for the checks.
    bool checked = partial || width % block || height % block;
    Array& dest = scratch(w, h);
    values.at("srcSize") = Value(float(width), float(height));
    step(op, block, checked, bytes).run(dest, {source}, checked ? values : Values{});
    // Every float of a pass's result counts: its last texel whole.
    values.at("last") = Value(float(w - 1), float(h - 1));
    values.at("lastMask") = Value(1.0f, 1.0f, 1.0f, 1.0f);
    partial = false;
    bytes = false;
    source = &dest;
    width = w;
    height = h;
  } while (width > 1 || height > 1);
  Float4 result;
  source->read(result.data(), 1, 1, 0, 0);
  return result;
}

Float4 Reducer::reduce(Kernel& map, int width, int height, ReduceOp op, const Arrays& inputs,
                       const Values& values, std::size_t floats, const Place& place) {
  Arrays bound = inputs;
  if (bound.empty()) {
    for (const std::string& name : map.inputs()) bound.push_back(context_->find(name));
  }
  Array& mapped = scratch(width, height, 1);
  // A texel the map discards is left out: it holds the identity, not what
  // the last map of this size left there.
  if (!map.writesEveryTexel()) {
    float id = identityOf(op);
    static_cast<Framebuffer&>(mapped).bind();
    glClearColor(id, id, id, id);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  map.run(mapped, bound, values, place);
  return reduce(mapped, op, floats);
}

namespace {
// The channels of a reduction that are the array's own.
std::vector<float> ownChannels(const Float4& result, int channels) {
  return std::vector<float>(result.begin(), result.begin() + channels);
}
}  // namespace

std::vector<float> Reducer::reduceArray(Array& array, ReduceOp op) {
  return ownChannels(reduce(array, op), array.grid().channels);
}

std::vector<float> Reducer::reduceMap(Kernel& map, const TexelGrid& grid, ReduceOp op,
                                      const Arrays& inputs, const Values& values,
                                      const Place& place) {
  // The map's result is four float32 channels a texel; a grid of fewer
  // counts only its own channels, and a one-dimensional one its own lanes.
  Float4 result = reduce(map, grid.width, grid.height, op, inputs, values,
                         grid.padding() ? grid.values : 0, place);
  return ownChannels(result, grid.channels);
}

}  // namespace gpgpu
