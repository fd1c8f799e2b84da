#include "lib/ndimage.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "lib/kernel.h"
#include "rules/error.h"
#include "rules/name_table.h"

namespace gpgpu {
namespace ndimage {
namespace {

[[noreturn]] void refuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

enum class Mode { REFLECT, MIRROR, NEAREST, WRAP, CONSTANT };

// SciPy's names of the modes, its grid-* spellings for the same as well.
constexpr NameTable<Mode, 8> MODES{"a mode of ndimage's filters",
                                   {{{Mode::REFLECT, "reflect"},
                                     {Mode::MIRROR, "mirror"},
                                     {Mode::NEAREST, "nearest"},
                                     {Mode::WRAP, "wrap"},
                                     {Mode::CONSTANT, "constant"},
                                     {Mode::REFLECT, "grid-mirror"},
                                     {Mode::WRAP, "grid-wrap"},
                                     {Mode::CONSTANT, "grid-constant"}}}};

Mode modeOf(const std::string& name) { return MODES.named(name); }

// The most weights a row pass that packs four columns a texel takes: it
// holds n + 3 vectors of them.
constexpr int MAX_PACKED_TAPS = 61;

// The fold of a whole-number index into [0, p), exact for a float (a float
// quotient may round, so the remainder is put back in range).
const char* const ND_INTO =
    "float ndInto(float i, float p) {\n"
    "  float m = i - p * floor(i / p);\n"
    "  return m < 0.0 ? m + p : (m >= p ? m - p : m);\n"
    "}\n";

// Where a tap's index lands inside an axis of n texels, by SciPy's rule for
// the mode. The index is a whole number held as a float; the fold keeps it
// whole (a float quotient may round, so the remainder is put back in range).
std::string foldFunction(Mode mode) {
  std::string into = ND_INTO;
  switch (mode) {
    case Mode::REFLECT:
      return into +
             "float ndFold(float i, float n) {\n"
             "  float m = ndInto(i, 2.0 * n);\n"
             "  return m < n ? m : 2.0 * n - 1.0 - m;\n"
             "}\n";
    case Mode::MIRROR:
      return into +
             "float ndFold(float i, float n) {\n"
             "  float p = max(2.0 * n - 2.0, 1.0);\n"
             "  float m = ndInto(i, p);\n"
             "  return m < n ? m : p - m;\n"
             "}\n";
    case Mode::WRAP:
      return into + "float ndFold(float i, float n) { return ndInto(i, n); }\n";
    case Mode::NEAREST:
    case Mode::CONSTANT:
      break;
  }
  return "float ndFold(float i, float n) { return clamp(i, 0.0, n - 1.0); }\n";
}

// The two grid axes and the channels of a filter's input.
struct Grid {
  int rows = 0, cols = 0;
  std::size_t ndim = 0;
};

Grid gridOf(const Array& input) {
  const std::vector<std::size_t>& shape = input.shape();
  if (shape.size() != 2 && shape.size() != 3) {
    refuse("ndimage filters (H, W) and (H, W, C) arrays; " +
           (input.name.empty() ? "the input" : "'" + input.name + "'") + " has shape " +
           shapeText(shape));
  }
  return Grid{int(shape[0]), int(shape[1]), shape.size()};
}

Grid checkPair(Array& input, Array& output) {
  input.liveContext();
  output.liveContext();
  Grid grid = gridOf(input);
  if (&input == &output) {
    refuse("ndimage writes its result into another array than its input" + nameAfter(input));
  }
  if (output.shape() != input.shape()) {
    refuse("the output" + nameAfter(output) + " has shape " + shapeText(output.shape()) +
           "; the input has " + shapeText(input.shape()));
  }
  if (input.liveContext().glShared() != output.liveContext().glShared()) {
    refuse("the output" + nameAfter(output) + " lives on another GL context than the input");
  }
  return grid;
}

// A grid axis from SciPy's axis (negative from the end).
int axisOf(int axis, const Grid& grid) {
  int n = int(grid.ndim);
  int a = axis < 0 ? axis + n : axis;
  if (a < 0 || a >= n) {
    refuse("axis " + std::to_string(axis) + " is out of range for an array of " +
           std::to_string(n) + " dimensions");
  }
  if (a == 2) {
    refuse("axis " + std::to_string(axis) +
           " is the channel axis of an (H, W, C) array; ndimage filters axes 0 and 1 only");
  }
  return a;
}

// One number for both grid axes, one for each grid axis, or one for each
// axis, where a channel axis's entry must be `channel` (the value that
// leaves the channels alone).
template <class T>
std::vector<T> perAxis(const std::vector<T>& given, const Grid& grid, const std::string& what,
                       T channel) {
  if (given.size() == 1) return {given[0], given[0]};
  if (given.size() == 2) return given;
  if (given.size() == grid.ndim) {
    if (grid.ndim == 3 && given[2] != channel) {
      refuse(what + " of the channel axis must be " + std::to_string(channel) +
             "; ndimage filters axes 0 and 1 only");
    }
    return {given[0], given[1]};
  }
  refuse(what + " needs one number, two (one a grid axis) or " + std::to_string(grid.ndim) +
         " (one an axis), not " + std::to_string(given.size()));
}

// A block of weights or a footprint as rows x columns.
struct Window {
  int rows = 1, cols = 1;
  std::vector<double> values;
};

Window windowOf(const Block& block, const Grid& grid, const std::string& what) {
  const std::vector<std::size_t>& shape = block.shape;
  std::size_t count = 1;
  for (std::size_t n : shape) count *= n;
  if (count != block.values.size()) {
    refuse(what + " of shape " + shapeText(shape) + " holds " +
           std::to_string(block.values.size()) + " numbers");
  }
  bool fits = shape.size() == 2 || (shape.size() == 3 && grid.ndim == 3 && shape[2] == 1);
  if (!fits) {
    refuse(what + " must have shape (rows, columns)" +
           std::string(grid.ndim == 3 ? ", or (rows, columns, 1) for an (H, W, C) input," : "") +
           " not " + shapeText(shape));
  }
  if (shape[0] == 0 || shape[1] == 0) refuse(what + " is empty");
  return Window{int(shape[0]), int(shape[1]), block.values};
}

// The offset of a window's first tap from the texel, by SciPy's rule: tap
// k of n reads index i + k - (n / 2 + origin).
int firstTap(int n, int origin, const std::string& what) {
  int centre = n / 2 + origin;
  if (centre < 0 || centre >= n) {
    refuse("origin " + std::to_string(origin) + " is out of range for " + what + " of " +
           std::to_string(n) + " along an axis (" + std::to_string(-(n / 2)) + " to " +
           std::to_string(n - 1 - n / 2) + ")");
  }
  return -centre;
}

enum class Op { SUM, MIN, MAX, RANK };

// One pass over a rows x cols window of taps.
struct Pass {
  Op op = Op::SUM;
  int rows = 1, cols = 1;
  std::vector<bool> mask;       // the taps taken; every tap of a SUM
  std::vector<double> weights;  // SUM: one a tap
  int rank = 0;                 // RANK: the place in the sorted taps
  int firstRow = 0, firstCol = 0;
  // A one-channel array's pair of 1-D sums through arrays of four columns
  // a texel: PACKS a row pass into one, UNPACKS a copy out of one.
  enum Packing { PLAIN, PACKS, UNPACKS } packing = PLAIN;
};

// The weights of a pass that packs: tap m of the n + 3 its four columns
// read adds into column l with weight m - l (none past the weights).
std::vector<float> packedWeights(const std::vector<double>& weights) {
  int n = int(weights.size());
  std::vector<float> w;
  for (int m = 0; m < n + 3; m++) {
    for (int l = 0; l < 4; l++) w.push_back(m - l >= 0 && m - l < n ? float(weights[m - l]) : 0.0f);
  }
  return w;
}

std::string number(int n) { return std::to_string(n) + ".0"; }

std::string weightName(int k) {
  static const char* const lanes[] = {"x", "y", "z", "w"};
  return "ndW" + std::to_string(k / 4) + "." + lanes[k % 4];
}

// Batcher's odd-even merge sort over the next power of two at or past n,
// without the comparators that touch a tap past n (those taps sort as if
// they were +infinity, so such a comparator never exchanges anything).
std::vector<std::pair<int, int>> sortingNetwork(int n) {
  int size = 1;
  while (size < n) size *= 2;
  std::vector<std::pair<int, int>> network;
  for (int p = 1; p < size; p *= 2) {
    for (int k = p; k >= 1; k /= 2) {
      for (int j = k % p; j + k < size; j += 2 * k) {
        for (int i = 0; i < k && i + j + k < size; i++) {
          int a = i + j, b = i + j + k;
          if (a / (2 * p) == b / (2 * p) && b < n) network.push_back({a, b});
        }
      }
    }
  }
  return network;
}

// The comparators that lead to sorted place `rank`, each with what is read
// of it later (1: its low, 2: its high, 3: both).
std::string rankSelection(int n, int rank) {
  std::vector<std::pair<int, int>> network = sortingNetwork(n);
  std::set<int> needed{rank};
  std::vector<std::pair<std::pair<int, int>, int>> kept;
  for (auto it = network.rbegin(); it != network.rend(); ++it) {
    int a = it->first, b = it->second;
    int use = (needed.count(a) ? 1 : 0) | (needed.count(b) ? 2 : 0);
    if (!use) continue;
    kept.push_back({*it, use});
    needed.insert(a);
    needed.insert(b);
  }
  std::string text;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    std::string a = "v" + std::to_string(it->first.first);
    std::string b = "v" + std::to_string(it->first.second);
    if (it->second == 3) {
      text += " { vec4 lo = min(" + a + ", " + b + "); " + b + " = max(" + a + ", " + b + "); " +
              a + " = lo; }\n";
    } else if (it->second == 1) {
      text += " " + a + " = min(" + a + ", " + b + ");\n";
    } else {
      text += " " + b + " = max(" + a + ", " + b + ");\n";
    }
  }
  return text;
}

// The body of a packing pass. One that packs sums the n + 3 columns from
// 4x + first of its row into the four columns 4x to 4x + 3 at once: a
// column is read for four sums. One that unpacks sums its column's texel
// of four along the rows (one row for a copy) and keeps its column's lane.
std::string packedBody(const Pass& pass, bool constant, bool edged) {
  auto folded = [&](const std::string& i, const char* axis) {
    return edged ? i : "ndFold(" + i + ", ndSize." + axis + ")";
  };
  auto inside = [&](const std::string& i, const char* axis) {
    return i + " >= 0.0 && " + i + " < ndSize." + axis;
  };
  std::string text = " vec2 p = floor(gl_FragCoord.xy);\n vec4 r = vec4(0.0);\n";
  if (pass.packing == Pass::PACKS) {
    text += " float x0 = 4.0 * p.x + ndFirst.x;\n";
    for (int m = 0; m < pass.cols + 3; m++) {
      std::string i = "x0 + " + number(m);
      std::string tap = "ndAt(" + folded(i, "x") + ", p.y).x";
      if (constant) tap = "(" + inside(i, "x") + " ? " + tap + " : ndCval)";
      text += " r += " + tap + " * ndW" + std::to_string(m) + ";\n";
    }
    return text + " gl_FragColor = r;\n";
  }
  text += " float column = floor((p.x + 0.5) * 0.25);\n float lane = p.x - 4.0 * column;\n";
  text += " float y0 = p.y + ndFirst.y;\n";
  for (int k = 0; k < pass.rows; k++) {
    std::string i = "y0 + " + number(k);
    std::string tap = "ndAt(column, " + folded(i, "y") + ")";
    if (constant) tap = "(" + inside(i, "y") + " ? " + tap + " : vec4(ndCval))";
    text += " r += " + tap + " * " + weightName(k) + ";\n";
  }
  text +=
      " float o = lane < 0.5 ? r.x : lane < 1.5 ? r.y : lane < 2.5 ? r.z : r.w;\n"
      " gl_FragColor = vec4(o) * ndUnit;\n";
  return text;
}

// The body of a pass: the window's indices folded once a row and once a
// column, then each tap combined.
std::string passBody(const Pass& pass, Mode mode, bool addend, bool edged) {
  bool constant = mode == Mode::CONSTANT && !edged;
  if (pass.packing != Pass::PLAIN) return packedBody(pass, constant, edged);
  std::string text = " vec2 p = floor(gl_FragCoord.xy) + ndFirst;\n";
  // Where the texture's own edge gives the mode, a tap reads its index as
  // it is and the texture unit folds it.
  auto folded = [&](const std::string& i, const char* axis) {
    return edged ? i : "ndFold(" + i + ", ndSize." + axis + ")";
  };
  for (int j = 0; j < pass.cols; j++) {
    std::string i = "p.x + " + number(j);
    text += " float x" + std::to_string(j) + " = " + folded(i, "x") + ";\n";
    if (constant) {
      text += " bool ix" + std::to_string(j) + " = " + i + " >= 0.0 && " + i + " < ndSize.x;\n";
    }
  }
  for (int r = 0; r < pass.rows; r++) {
    std::string i = "p.y + " + number(r);
    text += " float y" + std::to_string(r) + " = " + folded(i, "y") + ";\n";
    if (constant) {
      text += " bool iy" + std::to_string(r) + " = " + i + " >= 0.0 && " + i + " < ndSize.y;\n";
    }
  }
  int taken = 0;
  bool firstTaken = true;
  text += " vec4 r = vec4(0.0);\n";
  for (int row = 0; row < pass.rows; row++) {
    for (int col = 0; col < pass.cols; col++) {
      int k = row * pass.cols + col;
      if (!pass.mask[k]) continue;
      std::string x = std::to_string(col), y = std::to_string(row);
      std::string tap = "ndAt(x" + x + ", y" + y + ")";
      if (constant) tap = "(ix" + x + " && iy" + y + " ? " + tap + " : vec4(ndCval))";
      switch (pass.op) {
        case Op::SUM:
          text += " r += " + tap + " * " + weightName(k) + ";\n";
          break;
        case Op::MIN:
        case Op::MAX:
          if (firstTaken) {
            text += " r = " + tap + ";\n";
          } else {
            text +=
                std::string(" r = ") + (pass.op == Op::MIN ? "min" : "max") + "(r, " + tap + ");\n";
          }
          break;
        case Op::RANK:
          text += " vec4 v" + std::to_string(taken) + " = " + tap + ";\n";
          break;
      }
      firstTaken = false;
      taken++;
    }
  }
  if (pass.op == Op::RANK) {
    text += rankSelection(taken, pass.rank);
    text += " r = v" + std::to_string(pass.rank) + ";\n";
  }
  if (addend) text += " r += texture2D(ndAddend, location);\n";
  return text + " gl_FragColor = r * ndUnit;\n";
}

// A source texel in the input's own units: a uint8 array's bytes are read as
// the whole numbers 0 to 255, which min, max and median keep exactly.
std::string tapFunction(bool bytes) {
  std::string read = "texture2D(ndSrc, (vec2(x, y) + 0.5) * ndSrcScale)";
  if (bytes) read = "floor(" + read + " * 255.0 + 0.5)";
  return "vec4 ndAt(float x, float y) { return " + read + "; }\n";
}

// The programs built on each GL context, kept while it lives. The cache
// holds the kernels only (they do not keep their GL context alive); the
// entry of a GL context that has ended is dropped at the next lookup.
struct Programs {
  std::weak_ptr<GlState> gl;
  std::map<std::string, std::unique_ptr<Kernel>> kernels;
};

struct Cache {
  std::mutex mutex;
  std::vector<std::unique_ptr<Programs>> contexts;
};

// Never destroyed: kernels left at exit belong to GL contexts the process
// leaves to its end, as the toolkit does its GL contexts.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// The place of the program of `key` on the context's GL context (empty
// until it is built); the entries of GL contexts that have ended go first.
std::unique_ptr<Kernel>& cachedKernel(Context& context, const std::string& key) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.contexts.erase(
      std::remove_if(c.contexts.begin(), c.contexts.end(),
                     [](const std::unique_ptr<Programs>& p) { return p->gl.expired(); }),
      c.contexts.end());
  for (auto& p : c.contexts) {
    if (p->gl.lock() == context.glShared()) return p->kernels[key];
  }
  c.contexts.push_back(std::make_unique<Programs>());
  c.contexts.back()->gl = context.glShared();
  return c.contexts.back()->kernels[key];
}

Kernel& programFor(Context& context, const Pass& pass, Mode mode, bool bytes, bool addend,
                   bool edged) {
  std::string body = passBody(pass, mode, addend, edged);
  std::string prelude = (edged ? std::string() : foldFunction(mode)) + tapFunction(bytes);
  std::string key = prelude + body;
  std::unique_ptr<Kernel>& kernel = cachedKernel(context, key);
  if (!kernel) {
    KernelOptions options;
    options.prelude = prelude;
    options.parameters = {{"ndFirst", ParamType::VEC2},
                          {"ndSize", ParamType::VEC2},
                          {"ndCval", ParamType::FLOAT},
                          {"ndUnit", ParamType::FLOAT}};
    if (pass.op == Op::SUM) {
      int vectors = pass.packing == Pass::PACKS ? pass.cols + 3 : (pass.rows * pass.cols + 3) / 4;
      for (int v = 0; v < vectors; v++) {
        options.parameters.push_back({"ndW" + std::to_string(v), ParamType::VEC4});
      }
    }
    // The array of four columns a texel has a grid of its own.
    if (pass.packing != Pass::PLAIN) options.resample = {"ndSrc"};
    std::vector<std::string> inputs{"ndSrc"};
    if (addend) inputs.push_back("ndAddend");
    kernel = std::make_unique<Kernel>(context, body, inputs, options);
  }
  return *kernel;
}

// A pass from `src` into `dst` (0: the input, 1: the output, 2 and up:
// float32 scratch arrays), adding array `addend` where one is given.
struct Step {
  Pass pass;
  int src = 0, dst = 1, addend = -1;
};

// The scratch arrays of four columns a texel: PACKED and the next.
constexpr int PACKED = 9;

void checkTaps(const Pass& pass) {
  int taps = 0;
  for (bool taken : pass.mask) taps += taken ? 1 : 0;
  if (taps == 0) refuse("an all-zero footprint is not supported");
  bool flat = pass.rows == 1 || pass.cols == 1;
  int limit = pass.op == Op::RANK ? MAX_RANK_TAPS : flat ? MAX_TAPS_1D : MAX_TAPS_2D;
  if (taps > limit) {
    refuse("a window of " + std::to_string(pass.rows) + " x " + std::to_string(pass.cols) +
           " takes " + std::to_string(taps) + " taps; ndimage takes at most " +
           std::to_string(limit) + " in one pass" +
           (pass.op == Op::RANK ? " for a rank filter" : ""));
  }
}

// The texture edge that reads past the array as the mode does, where one
// does: reflect is the mirror image with the edge texel repeated
// (GL_MIRRORED_REPEAT), wrap is GL_REPEAT, nearest the clamp, and constant
// with a cval of 0 the zero border where GL has one. mirror and another
// cval fold each index in the kernel.
bool edgeOf(Mode mode, double cval, const GlState& gl, Edge* edge) {
  switch (mode) {
    case Mode::REFLECT:
      *edge = Edge::MIRROR;
      return true;
    case Mode::WRAP:
      *edge = Edge::WRAP;
      return true;
    case Mode::NEAREST:
      *edge = Edge::CLAMP;
      return true;
    case Mode::CONSTANT:
      *edge = Edge::ZERO;
      return cval == 0.0 && gl.borderClamp;
    case Mode::MIRROR:
      break;
  }
  return false;
}

// Gives an array the edge a pass reads it with, and back the one it had.
class EdgeFor {
 public:
  EdgeFor(Array& array, Edge edge) : array_(array), was_(array.edge()) {
    if (edge != was_) array_.setEdge(edge);
  }
  ~EdgeFor() {
    try {
      if (array_.edge() != was_) array_.setEdge(was_);
    } catch (const Error&) {
      // The array's GL context has gone: there is no edge left to give back.
    }
  }
  EdgeFor(const EdgeFor&) = delete;
  EdgeFor& operator=(const EdgeFor&) = delete;

 private:
  Array& array_;
  Edge was_;
};

void runSteps(Array& input, Array& output, const std::vector<Step>& steps, Mode mode, double cval) {
  for (const Step& step : steps) checkTaps(step.pass);
  Context& context = input.liveContext();
  Edge edge = Edge::CLAMP;
  bool edged = edgeOf(mode, cval, context.gl(), &edge);
  // The scratch arrays belong to a list of their own, out of the sight of
  // the caller's kernels, and go back to the GL context's pool at the end.
  Context own(context.glShared());
  std::map<int, std::unique_ptr<Array>> scratch;
  auto arrayOf = [&](int id) -> Array& {
    if (id == 0) return input;
    if (id == 1) return output;
    std::unique_ptr<Array>& a = scratch[id];
    if (!a) {
      std::vector<std::size_t> shape = input.shape();
      if (id >= PACKED) {
        shape = {shape[0], (shape[1] + 3) / 4, 4};
      } else if (shape.size() == 3 && shape[2] == 3) {
        // Four channels a texel read faster than three; the fourth is
        // never read back.
        shape[2] = 4;
      }
      a = std::make_unique<Array>(&own, "ndimage" + std::to_string(id), shape, Element::FLOAT32,
                                  Array::Uncleared{});
    }
    return *a;
  };
  Grid grid = gridOf(input);
  for (const Step& step : steps) {
    Array& src = arrayOf(step.src);
    Array& dst = arrayOf(step.dst);
    bool bytes = src.format().element == Element::UINT8;
    Kernel& kernel = programFor(context, step.pass, mode, bytes, step.addend >= 0, edged);
    std::unique_ptr<EdgeFor> edgeFor;
    if (edged) edgeFor = std::make_unique<EdgeFor>(src, edge);
    Values values{{"ndFirst", Value(float(step.pass.firstCol), float(step.pass.firstRow))},
                  {"ndSize", Value(float(grid.cols), float(grid.rows))},
                  {"ndCval", Value(float(cval))},
                  {"ndUnit", Value(dst.format().element == Element::UINT8 ? 1.0f / 255.0f : 1.0f)}};
    if (step.pass.op == Op::SUM) {
      int taps = step.pass.rows * step.pass.cols;
      std::vector<float> w(std::size_t((taps + 3) / 4 * 4), 0.0f);
      for (int k = 0; k < taps; k++) w[std::size_t(k)] = float(step.pass.weights[std::size_t(k)]);
      if (step.pass.packing == Pass::PACKS) {
        w = packedWeights(step.pass.weights);
        taps = int(w.size());
      }
      for (int v = 0; v < (taps + 3) / 4; v++) {
        values.emplace("ndW" + std::to_string(v),
                       Value(w[4 * v], w[4 * v + 1], w[4 * v + 2], w[4 * v + 3]));
      }
    }
    Arrays inputs{&src};
    if (step.addend >= 0) inputs.push_back(&arrayOf(step.addend));
    kernel.run(dst, inputs, values);
  }
}

// A pass of `weights` along one axis, as SciPy's correlate1d.
Pass line(const std::vector<double>& weights, int axis, int origin) {
  if (weights.empty()) refuse("no filter weights given");
  Pass pass;
  int n = int(weights.size());
  (axis == 0 ? pass.rows : pass.cols) = n;
  int first = firstTap(n, origin, "weights");
  (axis == 0 ? pass.firstRow : pass.firstCol) = first;
  pass.weights = weights;
  pass.mask.assign(weights.size(), true);
  return pass;
}

// A min or max along one axis over `size` taps.
Pass extreme(Op op, int size, int axis, int origin) {
  Pass pass = line(std::vector<double>(std::size_t(size), 1.0), axis, origin);
  pass.op = op;
  pass.weights.clear();
  return pass;
}

// The copy SciPy makes when no axis is filtered.
Step copyStep() {
  Step step;
  step.pass.weights = {1.0};
  step.pass.mask = {true};
  return step;
}

// Chains passes from the input to the output through alternating scratch
// arrays.
std::vector<Step> chain(const std::vector<Pass>& passes) {
  if (passes.empty()) return {copyStep()};
  std::vector<Step> steps;
  for (std::size_t i = 0; i < passes.size(); i++) {
    Step step;
    step.pass = passes[i];
    step.src = i == 0 ? 0 : int(2 + (i - 1) % 2);
    step.dst = i + 1 == passes.size() ? 1 : int(2 + i % 2);
    steps.push_back(step);
  }
  return steps;
}

// A row pass then a column pass, in either order, of a one-channel array:
// the row pass packs four columns a texel, the column pass sums texels of
// four and a copy unpacks them. Each texel of four is one read for four
// sums, so the two filtering passes take about a quarter of the reads and
// draws of plain ones, and the copy costs one read an output. The order
// of the two is SciPy's in exact arithmetic wherever each axis's edge is a
// fold of the indices (not a cval other than 0, which SciPy adds after the
// first axis's sums). Other passes are chained as they are.
std::vector<Step> separable(const std::vector<Pass>& passes, const Array& input, Mode mode,
                            double cval) {
  bool lines = passes.size() == 2 && passes[0].op == Op::SUM && passes[1].op == Op::SUM &&
               passes[0].rows * passes[0].cols == int(passes[0].weights.size()) &&
               passes[1].rows * passes[1].cols == int(passes[1].weights.size());
  if (!lines || input.grid().channels != 1 || (mode == Mode::CONSTANT && cval != 0.0)) {
    return chain(passes);
  }
  const Pass* across = nullptr;
  const Pass* down = nullptr;
  for (const Pass& pass : passes) {
    if (pass.rows == 1 && pass.cols > 1) across = &pass;
    if (pass.cols == 1 && pass.rows > 1) down = &pass;
  }
  if (!across || !down || across->cols > MAX_PACKED_TAPS) return chain(passes);
  Step first;
  first.pass = *across;
  first.pass.packing = Pass::PACKS;
  first.dst = PACKED;
  Step second;
  second.pass = *down;
  second.src = PACKED;
  second.dst = PACKED + 1;
  Step third;
  third.pass = line({1.0}, 0, 0);
  third.pass.packing = Pass::UNPACKS;
  third.src = PACKED + 1;
  return {first, second, third};
}

void check1d(Array& input, Array& output, const std::string& mode) {
  checkPair(input, output);
  modeOf(mode);
}

std::vector<double> reversed(std::vector<double> values) {
  std::reverse(values.begin(), values.end());
  return values;
}

// SciPy's Gaussian weights: exp(-x^2 / 2 sigma^2) normalized over
// -radius..radius, times the polynomial that its `order` derivatives give.
std::vector<double> gaussianKernel(double sigma, int order, int radius) {
  double sigma2 = sigma * sigma;
  std::vector<double> phi;
  double sum = 0.0;
  for (int x = -radius; x <= radius; x++) {
    phi.push_back(std::exp(-0.5 / sigma2 * double(x) * double(x)));
    sum += phi.back();
  }
  for (double& v : phi) v /= sum;
  if (order == 0) return phi;
  // q holds the polynomial's coefficients; each derivative maps q to
  // q' - q x / sigma^2 (SciPy's D + P).
  std::vector<double> q(std::size_t(order + 1), 0.0);
  q[0] = 1.0;
  for (int step = 0; step < order; step++) {
    std::vector<double> next(q.size(), 0.0);
    for (std::size_t i = 0; i + 1 < q.size(); i++) next[i] = double(i + 1) * q[i + 1];
    for (std::size_t i = 1; i < q.size(); i++) next[i] += -q[i - 1] / sigma2;
    q = next;
  }
  std::vector<double> out;
  for (int x = -radius, k = 0; x <= radius; x++, k++) {
    double value = 0.0, power = 1.0;
    for (double coefficient : q) {
      value += coefficient * power;
      power *= double(x);
    }
    out.push_back(value * phi[std::size_t(k)]);
  }
  return out;
}

// SciPy's gaussian_filter1d weights, reversed as it correlates with them.
std::vector<double> gaussianWeights(double sigma, int order, double truncate, int radius) {
  if (order < 0) refuse("order must be non-negative, not " + std::to_string(order));
  if (radius < 0) {
    double r = truncate * sigma + 0.5;
    if (!(r < double(MAX_TAPS_1D))) r = double(MAX_TAPS_1D);
    radius = int(r);
  }
  if (2 * radius + 1 > MAX_TAPS_1D) {
    refuse("a Gaussian of sigma " + std::to_string(sigma) + " takes " +
           std::to_string(2 * radius + 1) + " taps along an axis; ndimage takes at most " +
           std::to_string(MAX_TAPS_1D));
  }
  return reversed(gaussianKernel(sigma, order, radius));
}

std::vector<Pass> gaussianPasses(const std::vector<double>& sigma, const std::vector<int>& order,
                                 double truncate, const std::vector<int>& radius,
                                 const Grid& grid) {
  std::vector<double> sigmas = perAxis<double>(sigma, grid, "sigma", 0.0);
  std::vector<int> orders = perAxis<int>(order, grid, "order", 0);
  std::vector<int> radii =
      radius.empty() ? std::vector<int>{-1, -1} : perAxis<int>(radius, grid, "radius", 0);
  if (!radius.empty() && (radii[0] < 0 || radii[1] < 0)) refuse("radius must be non-negative");
  if (!std::isfinite(truncate)) refuse("truncate must be a finite number");
  std::vector<Pass> passes;
  for (int axis = 0; axis < 2; axis++) {
    double s = sigmas[std::size_t(axis)];
    if (!(s >= 0.0) || !std::isfinite(s)) {
      refuse("sigma must be a finite number at or above 0, not " + std::to_string(s));
    }
    if (orders[std::size_t(axis)] < 0) refuse("order must be non-negative");
    if (s <= 1e-15) continue;  // as SciPy: an axis of no width is left alone
    passes.push_back(
        line(gaussianWeights(s, orders[std::size_t(axis)], truncate, radii[std::size_t(axis)]),
             axis, 0));
  }
  return passes;
}

// A footprint's or size's window for min, max and rank filters, with the
// taps it takes.
struct Footprint {
  Window window;
  std::vector<bool> mask;
  bool box = true;  // every tap taken: separable for min and max
};

Footprint footprintOf(const std::vector<int>& size, const Block& footprint, const Grid& grid) {
  if (size.empty() == footprint.empty()) {
    refuse(size.empty() ? "no footprint or filter size given"
                        : "give either a size or a footprint, not both");
  }
  Footprint f;
  if (!footprint.empty()) {
    f.window = windowOf(footprint, grid, "the footprint");
    for (double v : f.window.values) {
      f.mask.push_back(v != 0.0);
      f.box = f.box && v != 0.0;
    }
    return f;
  }
  std::vector<int> sizes = perAxis<int>(size, grid, "size", 1);
  for (int s : sizes) {
    if (s < 1) refuse("a filter size must be at least 1, not " + std::to_string(s));
  }
  f.window.rows = sizes[0];
  f.window.cols = sizes[1];
  f.mask.assign(std::size_t(sizes[0]) * std::size_t(sizes[1]), true);
  return f;
}

void minOrMax(Array& input, const std::vector<int>& size, const Block& footprint, Array& output,
              const std::string& mode, double cval, const std::vector<int>& origin, Op op,
              bool reflect) {
  Grid grid = checkPair(input, output);
  Mode m = modeOf(mode);
  Footprint f = footprintOf(size, footprint, grid);
  std::vector<int> origins = perAxis<int>(origin, grid, "origin", 0);
  if (reflect) {
    // SciPy's dilation: the footprint mirrored, its origin negated (one
    // further for an even side).
    std::reverse(f.mask.begin(), f.mask.end());
    origins[0] = -origins[0] - (f.window.rows % 2 == 0 ? 1 : 0);
    origins[1] = -origins[1] - (f.window.cols % 2 == 0 ? 1 : 0);
  }
  std::vector<Pass> passes;
  if (f.box) {
    if (f.window.rows > 1 || origins[0] != 0) {
      passes.push_back(extreme(op, f.window.rows, 0, origins[0]));
    }
    if (f.window.cols > 1 || origins[1] != 0) {
      passes.push_back(extreme(op, f.window.cols, 1, origins[1]));
    }
    if (passes.empty()) passes.push_back(extreme(op, 1, 1, 0));
  } else {
    Pass pass;
    pass.op = op;
    pass.rows = f.window.rows;
    pass.cols = f.window.cols;
    pass.mask = f.mask;
    pass.firstRow = firstTap(pass.rows, origins[0], "the footprint");
    pass.firstCol = firstTap(pass.cols, origins[1], "the footprint");
    passes.push_back(pass);
  }
  runSteps(input, output, chain(passes), m, cval);
}

}  // namespace

std::vector<std::string> modeNames() { return MODES.names(); }

void checkMode(const std::string& mode) { modeOf(mode); }

void correlate(Array& input, const Block& weights, Array& output, const std::string& mode,
               double cval, const std::vector<int>& origin) {
  Grid grid = checkPair(input, output);
  Mode m = modeOf(mode);
  Window w = windowOf(weights, grid, "the weights");
  std::vector<int> origins = perAxis<int>(origin, grid, "origin", 0);
  Pass pass;
  pass.rows = w.rows;
  pass.cols = w.cols;
  pass.weights = w.values;
  pass.mask.assign(w.values.size(), true);
  pass.firstRow = firstTap(w.rows, origins[0], "the weights");
  pass.firstCol = firstTap(w.cols, origins[1], "the weights");
  runSteps(input, output, chain({pass}), m, cval);
}

void convolve(Array& input, const Block& weights, Array& output, const std::string& mode,
              double cval, const std::vector<int>& origin) {
  Grid grid = gridOf(input);
  Window w = windowOf(weights, grid, "the weights");
  std::vector<int> origins = perAxis<int>(origin, grid, "origin", 0);
  // SciPy's convolution: the weights mirrored, the origin negated (one
  // further for an even side).
  Block flipped{weights.shape, reversed(weights.values)};
  std::vector<int> o{-origins[0] - (w.rows % 2 == 0 ? 1 : 0),
                     -origins[1] - (w.cols % 2 == 0 ? 1 : 0)};
  if (grid.ndim == 3) o.push_back(0);
  correlate(input, flipped, output, mode, cval, o);
}

void correlate1d(Array& input, const std::vector<double>& weights, int axis, Array& output,
                 const std::string& mode, double cval, int origin) {
  check1d(input, output, mode);
  int a = axisOf(axis, gridOf(input));
  runSteps(input, output, chain({line(weights, a, origin)}), modeOf(mode), cval);
}

void convolve1d(Array& input, const std::vector<double>& weights, int axis, Array& output,
                const std::string& mode, double cval, int origin) {
  int even = weights.size() % 2 == 0 ? 1 : 0;
  correlate1d(input, reversed(weights), axis, output, mode, cval, -origin - even);
}

void uniform_filter(Array& input, const std::vector<int>& size, Array& output,
                    const std::string& mode, double cval, const std::vector<int>& origin) {
  Grid grid = checkPair(input, output);
  Mode m = modeOf(mode);
  std::vector<int> sizes = perAxis<int>(size, grid, "size", 1);
  std::vector<int> origins = perAxis<int>(origin, grid, "origin", 0);
  std::vector<Pass> passes;
  for (int axis = 0; axis < 2; axis++) {
    int s = sizes[std::size_t(axis)];
    if (s < 1) refuse("a filter size must be at least 1, not " + std::to_string(s));
    if (s == 1 && origins[std::size_t(axis)] == 0) continue;
    passes.push_back(
        line(std::vector<double>(std::size_t(s), 1.0 / s), axis, origins[std::size_t(axis)]));
  }
  runSteps(input, output, separable(passes, input, m, cval), m, cval);
}

void gaussian_filter(Array& input, const std::vector<double>& sigma, const std::vector<int>& order,
                     Array& output, const std::string& mode, double cval, double truncate,
                     const std::vector<int>& radius) {
  Grid grid = checkPair(input, output);
  Mode m = modeOf(mode);
  runSteps(input, output,
           separable(gaussianPasses(sigma, order, truncate, radius, grid), input, m, cval), m,
           cval);
}

namespace {
void derivative(Array& input, int axis, Array& output, const std::string& mode, double cval,
                const std::vector<double>& smooth) {
  Grid grid = checkPair(input, output);
  Mode m = modeOf(mode);
  int a = axisOf(axis, grid);
  std::vector<Pass> passes{line({-1.0, 0.0, 1.0}, a, 0), line(smooth, 1 - a, 0)};
  runSteps(input, output, chain(passes), m, cval);
}
}  // namespace

void sobel(Array& input, int axis, Array& output, const std::string& mode, double cval) {
  derivative(input, axis, output, mode, cval, {1.0, 2.0, 1.0});
}

void prewitt(Array& input, int axis, Array& output, const std::string& mode, double cval) {
  derivative(input, axis, output, mode, cval, {1.0, 1.0, 1.0});
}

void laplace(Array& input, Array& output, const std::string& mode, double cval) {
  checkPair(input, output);
  Mode m = modeOf(mode);
  // SciPy's sum of the second differences along each axis: the first into
  // a scratch array, the second added to it.
  Step rows;
  rows.pass = line({1.0, -2.0, 1.0}, 0, 0);
  rows.dst = 2;
  Step cols;
  cols.pass = line({1.0, -2.0, 1.0}, 1, 0);
  cols.addend = 2;
  runSteps(input, output, {rows, cols}, m, cval);
}

void gaussian_laplace(Array& input, const std::vector<double>& sigma, Array& output,
                      const std::string& mode, double cval, double truncate) {
  Grid grid = checkPair(input, output);
  Mode m = modeOf(mode);
  // Each axis's second derivative smoothed along the other (two passes),
  // the second sum added to the first.
  std::vector<Pass> first = gaussianPasses(sigma, {2, 0}, truncate, {}, grid);
  std::vector<Pass> second = gaussianPasses(sigma, {0, 2}, truncate, {}, grid);
  std::vector<Step> steps;
  auto add = [&](const std::vector<Pass>& passes, int from, int to, int addend) {
    for (std::size_t i = 0; i < passes.size(); i++) {
      Step step;
      step.pass = passes[i];
      step.src = i == 0 ? from : 4;
      step.dst = i + 1 == passes.size() ? to : 4;
      if (i + 1 == passes.size()) step.addend = addend;
      steps.push_back(step);
    }
  };
  if (first.empty() || second.empty()) {
    // A sigma of 0 on an axis: SciPy's derivative there is the copy it
    // makes of an unfiltered axis, twice, which no pass here reproduces.
    refuse("gaussian_laplace needs a sigma above 0 on both axes");
  }
  add(first, 0, 2, -1);
  add(second, 0, 1, 2);
  runSteps(input, output, steps, m, cval);
}

void median_filter(Array& input, const std::vector<int>& size, const Block& footprint,
                   Array& output, const std::string& mode, double cval,
                   const std::vector<int>& origin) {
  Grid grid = checkPair(input, output);
  Mode m = modeOf(mode);
  Footprint f = footprintOf(size, footprint, grid);
  std::vector<int> origins = perAxis<int>(origin, grid, "origin", 0);
  Pass pass;
  pass.op = Op::RANK;
  pass.rows = f.window.rows;
  pass.cols = f.window.cols;
  pass.mask = f.mask;
  int taps = int(std::count(f.mask.begin(), f.mask.end(), true));
  pass.rank = taps / 2;
  pass.firstRow = firstTap(pass.rows, origins[0], "the footprint");
  pass.firstCol = firstTap(pass.cols, origins[1], "the footprint");
  runSteps(input, output, chain({pass}), m, cval);
}

void minimum_filter(Array& input, const std::vector<int>& size, const Block& footprint,
                    Array& output, const std::string& mode, double cval,
                    const std::vector<int>& origin) {
  minOrMax(input, size, footprint, output, mode, cval, origin, Op::MIN, false);
}

void maximum_filter(Array& input, const std::vector<int>& size, const Block& footprint,
                    Array& output, const std::string& mode, double cval,
                    const std::vector<int>& origin) {
  minOrMax(input, size, footprint, output, mode, cval, origin, Op::MAX, false);
}

namespace {
void checkFlat(const Block& structure) {
  if (!structure.empty()) {
    refuse("ndimage takes flat structuring elements only: give a footprint, not a structure");
  }
}
}  // namespace

void grey_dilation(Array& input, const std::vector<int>& size, const Block& footprint,
                   const Block& structure, Array& output, const std::string& mode, double cval,
                   const std::vector<int>& origin) {
  checkFlat(structure);
  minOrMax(input, size, footprint, output, mode, cval, origin, Op::MAX, true);
}

void grey_erosion(Array& input, const std::vector<int>& size, const Block& footprint,
                  const Block& structure, Array& output, const std::string& mode, double cval,
                  const std::vector<int>& origin) {
  checkFlat(structure);
  minOrMax(input, size, footprint, output, mode, cval, origin, Op::MIN, false);
}

namespace {

// SciPy's interpolation modes, which tell apart what its filters do not.
enum class Interp { REFLECT, MIRROR, NEAREST, WRAP, GRID_WRAP, CONSTANT, GRID_CONSTANT };

constexpr NameTable<Interp, 8> INTERPOLATION_MODES{"a mode of ndimage's resampling",
                                                   {{{Interp::CONSTANT, "constant"},
                                                     {Interp::REFLECT, "reflect"},
                                                     {Interp::MIRROR, "mirror"},
                                                     {Interp::NEAREST, "nearest"},
                                                     {Interp::WRAP, "wrap"},
                                                     {Interp::GRID_CONSTANT, "grid-constant"},
                                                     {Interp::REFLECT, "grid-mirror"},
                                                     {Interp::GRID_WRAP, "grid-wrap"}}}};

Interp interpOf(const std::string& name) { return INTERPOLATION_MODES.named(name); }

// The coordinate mapped into the array (ndMap), as SciPy maps it before
// taking taps, and the fold of each tap's index (ndFold).
std::string mapFunctions(Interp mode) {
  std::string into = ND_INTO;
  std::string map = "float ndMap(float c, float n) { return c; }\n";
  Mode fold = Mode::NEAREST;
  switch (mode) {
    case Interp::REFLECT:
      map =
          "float ndMap(float c, float n) {\n"
          "  float u = ndInto(c + 0.5, 2.0 * n);\n"
          "  return (u < n ? u : 2.0 * n - u) - 0.5;\n"
          "}\n";
      fold = Mode::REFLECT;
      break;
    case Interp::MIRROR:
      map =
          "float ndMap(float c, float n) {\n"
          "  float p = max(2.0 * n - 2.0, 1.0);\n"
          "  float m = n > 1.0 ? ndInto(c, p) : 0.0;\n"
          "  return m <= n - 1.0 ? m : p - m;\n"
          "}\n";
      fold = Mode::MIRROR;
      break;
    case Interp::NEAREST:
      map = "float ndMap(float c, float n) { return clamp(c, 0.0, n - 1.0); }\n";
      break;
    case Interp::WRAP:
      // A coordinate inside stays (n - 1 is not wrapped round to 0).
      map =
          "float ndMap(float c, float n) {\n"
          "  if (c >= 0.0 && c <= n - 1.0) return c;\n"
          "  return n > 1.0 ? ndInto(c, n - 1.0) : 0.0;\n"
          "}\n";
      break;
    case Interp::GRID_WRAP:
      map = "float ndMap(float c, float n) { return ndInto(c, n); }\n";
      fold = Mode::WRAP;
      break;
    case Interp::CONSTANT:
    case Interp::GRID_CONSTANT:
      break;
  }
  std::string folds = foldFunction(fold);
  // foldFunction brings its own ndInto where it needs one.
  bool hasInto = folds.find("ndInto") != std::string::npos;
  return (hasInto ? folds : into + folds) + map;
}

// The body of a resampling pass: each output texel's coordinate (row,
// column) from `coordinate`, then its taps.
std::string interpBody(Interp mode, int order, const std::string& coordinate) {
  bool tapConstant = mode == Interp::GRID_CONSTANT;
  std::string text = " vec2 q = floor(gl_FragCoord.xy);\n vec2 c = " + coordinate + ";\n";
  text += " vec2 m = vec2(ndMap(c.x, ndSize.x), ndMap(c.y, ndSize.y));\n";
  auto tap = [&](const std::string& x, const std::string& y) {
    std::string at = "ndAt(ndFold(" + x + ", ndSize.x), ndFold(" + y + ", ndSize.y))";
    if (!tapConstant) return at;
    return "(" + x + " >= 0.0 && " + x + " < ndSize.x && " + y + " >= 0.0 && " + y +
           " < ndSize.y ? " + at + " : vec4(ndCval))";
  };
  if (order == 0) {
    text += " vec2 i = floor(m + 0.5);\n vec4 r = " + tap("i.x", "i.y") + ";\n";
  } else {
    text += " vec2 i = floor(m);\n vec2 t = m - i;\n";
    text += " vec4 a = " + tap("i.x", "i.y") + ";\n";
    text += " vec4 b = " + tap("i.x + 1.0", "i.y") + ";\n";
    text += " vec4 d = " + tap("i.x", "i.y + 1.0") + ";\n";
    text += " vec4 e = " + tap("i.x + 1.0", "i.y + 1.0") + ";\n";
    text +=
        " vec4 r = (1.0 - t.y) * ((1.0 - t.x) * a + t.x * b) + t.y * ((1.0 - t.x) * d + t.x * "
        "e);\n";
  }
  if (mode == Interp::CONSTANT) {
    text +=
        " bool outside = c.x < 0.0 || c.x > ndSize.x - 1.0 || c.y < 0.0 || c.y > ndSize.y - 1.0;\n";
    text += " r = outside ? vec4(ndCval) : r;\n";
  }
  return text + " gl_FragColor = r * ndUnit;\n";
}

void checkOrder(int order, bool prefilter) {
  if (order == 0 || order == 1) return;
  (void)prefilter;
  refuse("ndimage interpolates with order 0 or 1 only, not " + std::to_string(order) +
         " (SciPy's default 3 is a cubic spline): give order=0 or order=1");
}

// One resampling pass; `kind` tells the coordinate apart: 0 shift, 1 zoom,
// 2 an array of coordinates.
void resample(Array& input, Array& output, Array* coordinates, int kind, int order, Interp mode,
              double cval, Value a, Value b) {
  Context& context = input.liveContext();
  Grid grid = gridOf(input);
  bool bytes = input.format().element == Element::UINT8;
  std::string coordinate = kind == 0   ? "q - ndA"
                           : kind == 1 ? "q * ndA / ndB"
                                       : "texture2D(ndCoords, location).yx";
  std::string body = interpBody(mode, order, coordinate);
  std::string prelude = mapFunctions(mode) + tapFunction(bytes);
  std::string key = "resample\n" + prelude + body;
  std::unique_ptr<Kernel>* slot = &cachedKernel(context, key);
  if (!*slot) {
    KernelOptions options;
    options.prelude = prelude;
    options.parameters = {{"ndA", ParamType::VEC2},
                          {"ndB", ParamType::VEC2},
                          {"ndSize", ParamType::VEC2},
                          {"ndCval", ParamType::FLOAT},
                          {"ndUnit", ParamType::FLOAT}};
    options.resample = {"ndSrc"};
    std::vector<std::string> inputs{"ndSrc"};
    if (coordinates) inputs.push_back("ndCoords");
    *slot = std::make_unique<Kernel>(context, body, inputs, options);
  }
  Values values{
      {"ndA", a},
      {"ndB", b},
      {"ndSize", Value(float(grid.cols), float(grid.rows))},
      {"ndCval", Value(float(cval))},
      {"ndUnit", Value(output.format().element == Element::UINT8 ? 1.0f / 255.0f : 1.0f)}};
  Arrays inputs{&input};
  if (coordinates) inputs.push_back(coordinates);
  (*slot)->run(output, inputs, values);
}

void checkResampled(Array& input, Array& output, const std::vector<std::size_t>& shape) {
  input.liveContext();
  output.liveContext();
  if (&input == &output) {
    refuse("ndimage writes its result into another array than its input" + nameAfter(input));
  }
  if (output.shape() != shape) {
    refuse("the output" + nameAfter(output) + " has shape " + shapeText(output.shape()) +
           "; the result has " + shapeText(shape));
  }
  if (input.liveContext().glShared() != output.liveContext().glShared()) {
    refuse("the output" + nameAfter(output) + " lives on another GL context than the input");
  }
}

}  // namespace

std::vector<std::string> interpolationModeNames() { return INTERPOLATION_MODES.names(); }

std::vector<std::size_t> zoomShape(const Array& input, const std::vector<double>& zoom) {
  Grid grid = gridOf(input);
  std::vector<double> factors = perAxis<double>(zoom, grid, "zoom", 1.0);
  std::vector<std::size_t> shape = input.shape();
  for (int axis = 0; axis < 2; axis++) {
    double z = factors[std::size_t(axis)];
    double side = std::nearbyint(double(shape[std::size_t(axis)]) * z);
    if (!(z > 0.0) || !std::isfinite(z) || side < 1.0 || side > 1e9) {
      refuse("a zoom of " + std::to_string(z) + " gives no array of " +
             std::to_string(shape[std::size_t(axis)]) + " texels along axis " +
             std::to_string(axis));
    }
    shape[std::size_t(axis)] = std::size_t(side);
  }
  return shape;
}

void zoom(Array& input, const std::vector<double>& zoom, Array& output, int order,
          const std::string& mode, double cval, bool prefilter, bool grid_mode) {
  std::vector<std::size_t> shape = zoomShape(input, zoom);
  checkResampled(input, output, shape);
  Interp m = interpOf(mode);
  checkOrder(order, prefilter);
  if (grid_mode) refuse("ndimage zooms with grid_mode=False only");
  const std::vector<std::size_t>& in = input.shape();
  // Whole numbers, so that each coordinate is one float32 division.
  auto den = [&](int axis) {
    return shape[std::size_t(axis)] > 1 ? float(shape[std::size_t(axis)] - 1) : 1.0f;
  };
  auto num = [&](int axis) {
    return shape[std::size_t(axis)] > 1 ? float(in[std::size_t(axis)] - 1) : 1.0f;
  };
  resample(input, output, nullptr, 1, order, m, cval, Value(num(1), num(0)), Value(den(1), den(0)));
}

void shift(Array& input, const std::vector<double>& shift, Array& output, int order,
           const std::string& mode, double cval, bool prefilter) {
  Grid grid = gridOf(input);
  checkResampled(input, output, input.shape());
  Interp m = interpOf(mode);
  checkOrder(order, prefilter);
  std::vector<double> s = perAxis<double>(shift, grid, "shift", 0.0);
  for (double v : s) {
    if (!std::isfinite(v)) refuse("a shift must be a finite number");
  }
  resample(input, output, nullptr, 0, order, m, cval, Value(float(s[1]), float(s[0])),
           Value(0.0f, 0.0f));
}

void map_coordinates(Array& input, Array& coordinates, Array& output, int order,
                     const std::string& mode, double cval, bool prefilter) {
  Grid grid = gridOf(input);
  const std::vector<std::size_t>& at = coordinates.shape();
  if (at.size() != 3 || at[2] != 2 || coordinates.format().element != Element::FLOAT32) {
    refuse("the coordinates must be an (H, W, 2) float32 array of (row, column), not " +
           shapeText(at) + " " + elementName(coordinates.format().element));
  }
  std::vector<std::size_t> shape{at[0], at[1]};
  if (grid.ndim == 3) shape.push_back(input.shape()[2]);
  checkResampled(input, output, shape);
  if (&coordinates == &output) refuse("the output cannot be the coordinates' array");
  Interp m = interpOf(mode);
  checkOrder(order, prefilter);
  resample(input, output, &coordinates, 2, order, m, cval, Value(0.0f, 0.0f), Value(0.0f, 0.0f));
}

}  // namespace ndimage
}  // namespace gpgpu
