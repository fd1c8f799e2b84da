/*
 * Builds lazy array expressions as a graph of shared nodes and turns a graph into fragment shader
 * kernels when a value is wanted. The functions that make nodes check shapes and settle the
 * result's shape and dtype at once, so a misuse is refused before any GL work. To evaluate, Split
 * cuts a graph that reads too many arrays into passes, Generator writes the GLSL of a pass,
 * kernelOf finds or builds its kernel, and the kernel runs into an array or through a Reducer.
 * Scalars and vectors travel as uniforms, so expressions differing in those values alone share a
 * kernel. The kernel cache is shared by all contexts and guarded by one mutex.
 */
#include "lib/expr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "rules/error.h"
#include "rules/grid.h"

namespace gpgpu {

// One operation or leaf of the graph. Which of the later fields mean something depends on `op`:
// `value` for SCALAR, `vector` for VECTOR, `array` and `keep` for ARRAY, `first`, `count` and
// `drop` for CHANNELS, `row` and `column` for SLICE, `target` for ASTYPE. Nodes are held by
// shared_ptr, so one node may be an operand of several others and must be treated as shared.
struct Expr::Node {
  ExprOp op = ExprOp::SCALAR;
  std::vector<std::shared_ptr<Node>> args;
  std::vector<std::size_t> shape;  // NumPy's; empty for a scalar, (C,) for a vector
  bool constant = true;            // reads no array
  Element element = Element::FLOAT32;
  bool integral = false;  // a constant of whole numbers, as NumPy's promotion sees it
  double value = 0;
  std::vector<double> vector;
  // Not owned through this pointer: the array must outlive the node unless `keep` holds it.
  Array* array = nullptr;
  std::shared_ptr<void> keep;
  int first = 0, count = 0;
  bool drop = false;
  long long row = 0, column = 0;
  Element target = Element::FLOAT32;
  bool settled = false;  // an expression's node that now reads its result
};

namespace {

using NodePtr = std::shared_ptr<Expr::Node>;

// Being noreturn lets functions that return a value end in a call of it with no return after.
[[noreturn]] void misuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

struct OpName {
  ExprOp op;
  const char* name;
  int operands;  // 0: not a ufunc
};

// The one place that ties an op to its name and operand count. The ufunc builders refuse an op
// whose count here is not theirs, and an op left out of the table would be named "?" and be
// refused by both.
constexpr OpName OP_NAMES[] = {
    {ExprOp::ARRAY, "array", 0},       {ExprOp::SCALAR, "scalar", 0},
    {ExprOp::VECTOR, "vector", 0},     {ExprOp::NEGATIVE, "negative", 1},
    {ExprOp::ABSOLUTE, "absolute", 1}, {ExprOp::SIN, "sin", 1},
    {ExprOp::COS, "cos", 1},           {ExprOp::TAN, "tan", 1},
    {ExprOp::ARCSIN, "arcsin", 1},     {ExprOp::ARCCOS, "arccos", 1},
    {ExprOp::ARCTAN, "arctan", 1},     {ExprOp::SINH, "sinh", 1},
    {ExprOp::COSH, "cosh", 1},         {ExprOp::TANH, "tanh", 1},
    {ExprOp::EXP, "exp", 1},           {ExprOp::EXP2, "exp2", 1},
    {ExprOp::LOG, "log", 1},           {ExprOp::LOG2, "log2", 1},
    {ExprOp::LOG10, "log10", 1},       {ExprOp::SQRT, "sqrt", 1},
    {ExprOp::SQUARE, "square", 1},     {ExprOp::SIGN, "sign", 1},
    {ExprOp::FLOOR, "floor", 1},       {ExprOp::CEIL, "ceil", 1},
    {ExprOp::RINT, "rint", 1},         {ExprOp::ISNAN, "isnan", 1},
    {ExprOp::ISINF, "isinf", 1},       {ExprOp::ISFINITE, "isfinite", 1},
    {ExprOp::ADD, "add", 2},           {ExprOp::SUBTRACT, "subtract", 2},
    {ExprOp::MULTIPLY, "multiply", 2}, {ExprOp::DIVIDE, "divide", 2},
    {ExprOp::POWER, "power", 2},       {ExprOp::REMAINDER, "remainder", 2},
    {ExprOp::ARCTAN2, "arctan2", 2},   {ExprOp::HYPOT, "hypot", 2},
    {ExprOp::MINIMUM, "minimum", 2},   {ExprOp::MAXIMUM, "maximum", 2},
    {ExprOp::FMIN, "fmin", 2},         {ExprOp::FMAX, "fmax", 2},
    {ExprOp::LESS, "less", 2},         {ExprOp::LESS_EQUAL, "less_equal", 2},
    {ExprOp::GREATER, "greater", 2},   {ExprOp::GREATER_EQUAL, "greater_equal", 2},
    {ExprOp::EQUAL, "equal", 2},       {ExprOp::NOT_EQUAL, "not_equal", 2},
    {ExprOp::WHERE, "where", 0},       {ExprOp::CLIP, "clip", 0},
    {ExprOp::ASTYPE, "astype", 0},     {ExprOp::CHANNELS, "channels", 0},
    {ExprOp::STACK, "stack", 0},       {ExprOp::SLICE, "slice", 0},
};

// Old and short spellings NumPy also has for these ufuncs.
constexpr std::pair<const char*, const char*> ALIASES[] = {
    {"true_divide", "divide"}, {"mod", "remainder"}, {"abs", "absolute"}, {"pow", "power"}};

std::string shapeOf(const Expr::Node& n) { return shapeText(n.shape); }

// Orders the dtypes so that the larger rank is the promoted one: uint8 with float16 gives 1,
// float16 with float32 gives 2.
int rank(Element e) { return e == Element::UINT8 ? 0 : e == Element::FLOAT16 ? 1 : 2; }

// Constant arithmetic counts too: the sum of two scalars has an ADD node with no shape and no
// array under it, and broadcasts like a plain scalar.
bool isScalar(const Expr::Node& n) { return n.constant && n.shape.empty(); }
bool isVector(const Expr::Node& n) { return n.constant && !n.shape.empty(); }

// The values a texel holds of the node: a one-dimensional array four, an
// (H, W) one, a scalar and a (1,) vector one (each broadcast), else C.
int lanes(const Expr::Node& n) {
  if (n.shape.empty()) return 1;
  // Must come before the one-dimensional rule below: a (3,) channel vector has 3 lanes, while an
  // array of shape (3,) is packed four values to a texel.
  if (n.constant) return int(n.shape[0]);
  if (n.shape.size() == 1) return 4;
  if (n.shape.size() == 2) return 1;
  return int(n.shape[2]);
}

[[noreturn]] void refuseShapes(const Expr::Node& a, const Expr::Node& b) {
  misuse("shapes " + shapeOf(a) + " and " + shapeOf(b) +
         " do not broadcast in an expression, which takes scalars, a (C,) channel vector with "
         "(H, W, C) or (H, W, 1), and (H, W) or (H, W, 1) with (H, W, C)");
}

// NumPy's broadcasting for what the texel model holds, and (H, W) with
// (H, W, C) besides, which NumPy would take as a[..., None].
std::vector<std::size_t> broadcast(const Expr::Node& a, const Expr::Node& b) {
  // A scalar fits any shape, so both scalar cases go first and the code below can rely on both
  // shapes being non-empty for constants.
  if (isScalar(a)) return b.shape;
  if (isScalar(b)) return a.shape;
  if (isVector(a) && isVector(b)) {
    // A (3,) vector with a (1,) one gives (3,); (3,) with (2,) is refused.
    if (a.shape == b.shape || b.shape[0] == 1) return a.shape;
    if (a.shape[0] == 1) return b.shape;
    refuseShapes(a, b);
  }
  // Exactly one side is a vector here, since two vectors have returned or thrown above. `f` is the
  // side that reads an array.
  if (isVector(a) || isVector(b)) {
    const Expr::Node& v = isVector(a) ? a : b;
    const Expr::Node& f = isVector(a) ? b : a;
    if (v.shape[0] == 1) return f.shape;
    // The vector's length becomes the channel count, so (H, W, 1) with a (3,) vector widens to (H,
    // W, 3). An (H, W) operand takes no vector longer than one, as it has no channel axis to
    // match.
    if (f.shape.size() == 3 && (f.shape[2] == v.shape[0] || f.shape[2] == 1)) {
      return {f.shape[0], f.shape[1], v.shape[0]};
    }
    refuseShapes(a, b);
  }
  if (a.shape == b.shape) return a.shape;
  // On equal ranks `a` is the wide one, which is why the three-dimensional case below has to test
  // both sides for a single channel.
  const Expr::Node& wide = a.shape.size() >= b.shape.size() ? a : b;
  const Expr::Node& narrow = a.shape.size() >= b.shape.size() ? b : a;
  bool samePlace = wide.shape.size() >= 2 && narrow.shape.size() >= 2 &&
                   wide.shape[0] == narrow.shape[0] && wide.shape[1] == narrow.shape[1];
  // For example (4, 5, 3) with (4, 5) gives (4, 5, 3). Rows and columns must agree exactly: a side
  // of length 1 is not stretched.
  if (samePlace && wide.shape.size() == 3 && narrow.shape.size() == 2) return wide.shape;
  if (samePlace && wide.shape.size() == 3 && narrow.shape.size() == 3) {
    if (narrow.shape[2] == 1) return wide.shape;
    if (wide.shape[2] == 1) return narrow.shape;
  }
  refuseShapes(a, b);
}

// NumPy's result_type for float32, float16 and uint8 operands, scalars by
// value as NumPy 1.x takes them (a whole number 0 to 255 keeps uint8, a
// float or another whole number with uint8 gives float64, here float32).
// A vector is a float32 operand. Fills the node's element and integral.
void promote(Expr::Node& n, const std::vector<const Expr::Node*>& operands) {
  // The first loop finds the highest rank among the operands that are not scalars; scalars are set
  // aside, since they can change the result only when that rank is uint8's.
  bool anyArray = false, integral = true;
  int best = 0;
  for (const Expr::Node* o : operands) {
    if (isScalar(*o)) {
      integral = integral && o->integral;
      continue;
    }
    anyArray = true;
    integral = false;
    // A channel vector counts as float32 whatever its values, so uint8 with a vector of whole
    // numbers becomes float32.
    best = std::max(best, isVector(*o) ? 2 : rank(o->element));
  }
  // Meaningful for constants alone: once a non-scalar takes part, the element says what kind of
  // number the node holds.
  n.integral = integral && !anyArray;
  if (!anyArray) {
    n.element = Element::FLOAT32;
    return;
  }
  if (best == 0) {
    for (const Expr::Node* o : operands) {
      if (!isScalar(*o)) continue;
      // With a uint8 array, 3 keeps uint8, while 300, -1 and 2.5 raise the rank to float32. A
      // constant made by an operation has no value stored in its node, so there its integral flag
      // alone decides.
      bool fits = o->integral && (o->op != ExprOp::SCALAR || (o->value >= 0 && o->value <= 255));
      if (!fits) best = 2;
    }
  }
  n.element = best == 0 ? Element::UINT8 : best == 1 ? Element::FLOAT16 : Element::FLOAT32;
}

// The ops whose uint8 result is taken modulo 256, as 200 + 100 gives 44. Generator::compute wraps
// most of them around the expression's text; POWER wraps inside its own helper instead.
bool wrapsAsBytes(ExprOp op) {
  return op == ExprOp::ADD || op == ExprOp::SUBTRACT || op == ExprOp::MULTIPLY ||
         op == ExprOp::POWER || op == ExprOp::NEGATIVE || op == ExprOp::SQUARE;
}

// Comparisons and tests yield 0 or 1 in each lane, and their nodes are typed uint8 since Element
// has no use of a bool here.
bool givesBool(ExprOp op) {
  return op == ExprOp::LESS || op == ExprOp::LESS_EQUAL || op == ExprOp::GREATER ||
         op == ExprOp::GREATER_EQUAL || op == ExprOp::EQUAL || op == ExprOp::NOT_EQUAL ||
         op == ExprOp::ISNAN || op == ExprOp::ISINF || op == ExprOp::ISFINITE;
}

// Ops that give whole numbers for whole numbers, so a uint8 result stays uint8 and a whole
// constant stays whole. For the others, bool results aside, the ufunc builders move uint8 to a
// float type.
bool keepsKind(ExprOp op) {
  return wrapsAsBytes(op) || op == ExprOp::ABSOLUTE || op == ExprOp::SIGN ||
         op == ExprOp::REMAINDER || op == ExprOp::MINIMUM || op == ExprOp::MAXIMUM ||
         op == ExprOp::FMIN || op == ExprOp::FMAX;
}

// Leaves the shape and element at their defaults: the caller has to fill in both before the node
// is wrapped. A node is constant exactly when all its operands are, which is how "reads no array"
// travels up the graph.
NodePtr make(ExprOp op, std::vector<NodePtr> args) {
  auto n = std::make_shared<Expr::Node>();
  n->op = op;
  n->args = std::move(args);
  n->constant = true;
  for (const NodePtr& a : n->args) n->constant = n->constant && a->constant;
  return n;
}

}  // namespace

// The free functions below wrap their finished nodes through this.
struct ExprBuild {
  static Expr of(NodePtr n) { return Expr(std::move(n)); }
};

const char* exprOpName(ExprOp op) {
  for (const OpName& o : OP_NAMES) {
    if (o.op == op) return o.name;
  }
  return "?";
}

// The alias is resolved first, then name and operand count must both match: "pow" with 2 gives
// POWER, "sin" with 2 gives nothing.
std::optional<ExprOp> exprUfuncNamed(const std::string& name, int operands) {
  std::string wanted = name;
  for (const auto& [alias, own] : ALIASES) {
    // No alias maps to another alias, so a name is replaced at most once although the loop runs
    // on.
    if (wanted == alias) wanted = own;
  }
  for (const OpName& o : OP_NAMES) {
    if (o.operands == operands && wanted == o.name) return o.op;
  }
  return std::nullopt;
}

// Lists the table's own spellings in table order, without the aliases and without the ops marked
// 0, which have builders of their own.
std::vector<std::string> exprUfuncNames() {
  std::vector<std::string> names;
  for (const OpName& o : OP_NAMES) {
    if (o.operands) names.push_back(o.name);
  }
  return names;
}

// Shape and element are copied when the node is made, and the checks and dtype rules of every node
// built on it rest on those copies. The array itself is held by address.
Expr::Expr(Array& array, std::shared_ptr<void> keep) : node_(std::make_shared<Node>()) {
  array.liveContext();
  node_->op = ExprOp::ARRAY;
  node_->constant = false;
  node_->shape = array.shape();
  node_->element = array.format().element;
  node_->array = &array;
  node_->keep = std::move(keep);
}

Expr::Expr(double value, bool integral) : node_(std::make_shared<Node>()) {
  node_->op = ExprOp::SCALAR;
  node_->value = value;
  // The caller's flag is a claim that the value must bear out: 2.5, NaN and infinity are never
  // integral. A whole value passed as a float, 3.0 with false, stays a float and so turns a uint8
  // partner into float32.
  node_->integral = integral && std::isfinite(value) && std::floor(value) == value;
}

// Four is the limit because the values travel as the lanes of one vec4. The node keeps `integral`
// false and the default float32 element.
Expr Expr::channelVector(const std::vector<double>& values) {
  if (values.empty() || values.size() > 4) {
    misuse("a channel vector of an expression has 1 to 4 values, not " +
           std::to_string(values.size()));
  }
  auto n = std::make_shared<Node>();
  n->op = ExprOp::VECTOR;
  n->vector = values;
  n->shape = {values.size()};
  return Expr(std::move(n));
}

const std::vector<std::size_t>& Expr::shape() const { return node_->shape; }
Element Expr::element() const { return node_->element; }
bool Expr::constant() const { return node_->constant; }
bool Expr::settled() const { return node_->op == ExprOp::ARRAY && node_->settled; }

// Counts distinct nodes by address, so an operand used twice counts once: x * x with one leaf is
// 2. An explicit stack is used in place of recursion, so a long chain costs no call depth.
std::size_t Expr::nodes() const {
  std::set<const Node*> seen;
  std::vector<const Node*> todo{node_.get()};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (!seen.insert(n).second) continue;
    for (const NodePtr& a : n->args) todo.push_back(a.get());
  }
  return seen.size();
}

// Turns the node itself into a leaf, so every expression that shares it reads the stored result
// from then on and does not compute it again. Shape and dtype must match exactly, because nodes
// built on this one derived theirs from it.
void Expr::settle(Array& result, std::shared_ptr<void> keep) {
  if (node_->constant) misuse("an expression of no array cannot take an array's place");
  if (result.shape() != node_->shape || result.format().element != node_->element) {
    misuse("an expression of shape " + shapeOf(*node_) + " and dtype " +
           elementName(node_->element) + " cannot read an array of shape " +
           shapeText(result.shape()) + " and dtype " + elementName(result.format().element) +
           " as its value");
  }
  // The operands are no longer read: what kept them goes now.
  node_->op = ExprOp::ARRAY;
  // Drops this node's share of its operands; those that nothing else holds are freed here, along
  // with what their `keep` held.
  node_->args.clear();
  node_->settled = true;
  node_->array = &result;
  node_->keep = std::move(keep);
}

// Builds a node and computes nothing. promote gives the type of the operand, which the steps after
// it then correct for ops that give a bool or a float.
Expr ufunc(ExprOp op, const Expr& x) {
  bool one = false;
  for (const OpName& o : OP_NAMES) one = one || (o.op == op && o.operands == 1);
  if (!one) misuse(std::string("'") + exprOpName(op) + "' is not a ufunc of one operand");
  NodePtr n = make(op, {x.node()});
  n->shape = x.shape();
  promote(*n, {x.node().get()});
  if (givesBool(op)) {
    n->element = Element::UINT8;
  } else if (!keepsKind(op) && n->element == Element::UINT8) {
    n->element = Element::FLOAT16;  // NumPy's float ufuncs of uint8 give float16
  }
  // After a float function a constant no longer counts as whole, so the sine of the scalar 1
  // combined with a uint8 array gives float32.
  if (!keepsKind(op) && !givesBool(op)) n->integral = false;
  return ExprBuild::of(n);
}

Expr ufunc(ExprOp op, const Expr& x, const Expr& y) {
  bool two = false;
  for (const OpName& o : OP_NAMES) two = two || (o.op == op && o.operands == 2);
  if (!two) misuse(std::string("'") + exprOpName(op) + "' is not a ufunc of two operands");
  NodePtr n = make(op, {x.node(), y.node()});
  n->shape = broadcast(*x.node(), *y.node());
  promote(*n, {x.node().get(), y.node().get()});
  // The order of these branches matters: DIVIDE has to be caught before the general rule, which
  // would make uint8 over uint8 float16 like arctan2.
  if (givesBool(op)) {
    n->element = Element::UINT8;
  } else if (op == ExprOp::DIVIDE) {
    if (n->element == Element::UINT8) n->element = Element::FLOAT32;  // NumPy's float64
    n->integral = false;
  } else if (!keepsKind(op) && n->element == Element::UINT8) {
    n->element = Element::FLOAT16;
  }
  if (!keepsKind(op) && !givesBool(op)) n->integral = false;
  return ExprBuild::of(n);
}

// Takes its dtype from the two choices alone; the condition adds to the shape but not to the
// promotion.
Expr where(const Expr& condition, const Expr& x, const Expr& y) {
  NodePtr n = make(ExprOp::WHERE, {condition.node(), x.node(), y.node()});
  // A scratch node, never part of the graph: it carries the joint shape and constancy of x and y
  // so that broadcast, which takes two nodes, can match the condition against both at once.
  Expr::Node both = *make(ExprOp::ADD, {x.node(), y.node()});
  both.shape = broadcast(*x.node(), *y.node());
  n->shape = broadcast(*condition.node(), both);
  promote(*n, {x.node().get(), y.node().get()});
  return ExprBuild::of(n);
}

Expr clip(const Expr& x, const Expr& low, const Expr& high) {
  NodePtr n = make(ExprOp::CLIP, {x.node(), low.node(), high.node()});
  Expr::Node bounds = *make(ExprOp::ADD, {low.node(), high.node()});
  bounds.shape = broadcast(*low.node(), *high.node());
  n->shape = broadcast(*x.node(), bounds);
  promote(*n, {x.node().get(), low.node().get(), high.node().get()});
  return ExprBuild::of(n);
}

// The element is the requested one with no promotion. What the shader does for it is in
// Generator::compute: a uint8 target rounds and clamps, the others pass the value on.
Expr astype(const Expr& x, Element element) {
  NodePtr n = make(ExprOp::ASTYPE, {x.node()});
  n->shape = x.shape();
  n->target = element;
  n->element = element;
  if (x.constant()) misuse("astype needs an expression of an array, not a constant");
  return ExprBuild::of(n);
}

// Selects `count` neighbouring channels from `first`. With `drop` the channel axis goes, giving
// (H, W), which is why a dropped selection must be of one channel.
Expr channels(const Expr& x, int first, int count, bool drop) {
  const Expr::Node& in = *x.node();
  if (in.constant || in.shape.size() != 3) {
    misuse("channels are selected from an (H, W, C) expression, not one of shape " + shapeOf(in));
  }
  int c = int(in.shape[2]);
  // For C = 3, first 1 with count 2 ends at channel 2 and passes; first 2 with count 2 reaches 4 >
  // 3 and is refused. Generator indexes the letters "xyzw" with these numbers, so nothing out of
  // range may get past here.
  if (first < 0 || count < 1 || first + count > c || (drop && count != 1)) {
    misuse("channels " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
           " of an expression of shape " + shapeOf(in) + ", which has " + std::to_string(c) +
           " channels 0 to " + std::to_string(c - 1) + ", cannot be selected");
  }
  NodePtr n = make(ExprOp::CHANNELS, {x.node()});
  n->first = first;
  n->count = count;
  n->drop = drop;
  n->shape = {in.shape[0], in.shape[1]};
  if (!drop) n->shape.push_back(std::size_t(count));
  n->element = in.element;
  return ExprBuild::of(n);
}

// Each part becomes one lane of a texel, hence at most four and no constants, which have no (H, W)
// shape of their own.
Expr stack(const std::vector<Expr>& parts) {
  if (parts.size() < 2 || parts.size() > 4) {
    misuse("a stack of expressions along the channel axis takes 2 to 4 parts, not " +
           std::to_string(parts.size()));
  }
  std::vector<NodePtr> args;
  std::vector<const Expr::Node*> operands;
  for (const Expr& p : parts) {
    const Expr::Node& in = *p.node();
    // The first part is compared with itself as well, so a single test checks its rank and
    // constancy along with the others'.
    if (in.constant || in.shape.size() != 2 || in.shape != parts[0].shape()) {
      misuse("a stack along the channel axis takes (H, W) expressions of one shape; given " +
             shapeOf(*parts[0].node()) + " and " + shapeOf(in));
    }
    args.push_back(p.node());
    operands.push_back(&in);
  }
  NodePtr n = make(ExprOp::STACK, args);
  n->shape = {parts[0].shape()[0], parts[0].shape()[1], parts.size()};
  promote(*n, operands);
  return ExprBuild::of(n);
}

// Takes half-open ranges that are already resolved: a negative start is refused and not counted
// from the end. The node keeps just the starts as an offset; the extent lives in its shape.
Expr slice(const Expr& x, SliceRange rows, SliceRange columns) {
  const Expr::Node& in = *x.node();
  if (in.constant || in.shape.size() < 2) {
    misuse(
        "a slice of rows and columns takes a two- or three-dimensional expression, not one "
        "of shape " +
        shapeOf(in));
  }
  if (rows.step != 1 || columns.step != 1) {
    misuse("a slice of an expression takes unit steps, not steps of " + std::to_string(rows.step) +
           " and " + std::to_string(columns.step));
  }
  auto inside = [](SliceRange r, std::size_t side) {
    return r.start >= 0 && r.stop <= (long long)side && r.start < r.stop;
  };
  if (!inside(rows, in.shape[0]) || !inside(columns, in.shape[1])) {
    misuse("the slice [" + std::to_string(rows.start) + ":" + std::to_string(rows.stop) + ", " +
           std::to_string(columns.start) + ":" + std::to_string(columns.stop) +
           "] of an expression of shape " + shapeOf(in) +
           " is empty or past its edge; a slice holds at least one value");
  }
  NodePtr n = make(ExprOp::SLICE, {x.node()});
  n->row = rows.start;
  n->column = columns.start;
  // Copying the whole shape first carries a channel axis over; the rows and columns are then
  // replaced.
  n->shape = in.shape;
  n->shape[0] = std::size_t(rows.stop - rows.start);
  n->shape[1] = std::size_t(columns.stop - columns.start);
  n->element = in.element;
  return ExprBuild::of(n);
}

// Checks only the step and that the range is not empty, then leaves the bounds to the other
// overload. The emptiness test comes first so that the message can quote the range as given.
Expr channels(const Expr& x, SliceRange range) {
  if (range.step != 1) {
    misuse("a selection of channels takes unit steps, not a step of " + std::to_string(range.step));
  }
  if (range.stop <= range.start) {
    misuse("the channels " + std::to_string(range.start) + ":" + std::to_string(range.stop) +
           " of an expression are none; a selection holds at least one channel");
  }
  return channels(x, int(range.start), int(range.stop - range.start), false);
}

// The operators are shorthand for the ufunc calls and, like them, just add a node to the graph.
Expr operator-(const Expr& x) { return ufunc(ExprOp::NEGATIVE, x); }
Expr operator+(const Expr& x, const Expr& y) { return ufunc(ExprOp::ADD, x, y); }
Expr operator-(const Expr& x, const Expr& y) { return ufunc(ExprOp::SUBTRACT, x, y); }
Expr operator*(const Expr& x, const Expr& y) { return ufunc(ExprOp::MULTIPLY, x, y); }
Expr operator/(const Expr& x, const Expr& y) { return ufunc(ExprOp::DIVIDE, x, y); }
Expr operator%(const Expr& x, const Expr& y) { return ufunc(ExprOp::REMAINDER, x, y); }
Expr operator<(const Expr& x, const Expr& y) { return ufunc(ExprOp::LESS, x, y); }
Expr operator<=(const Expr& x, const Expr& y) { return ufunc(ExprOp::LESS_EQUAL, x, y); }
Expr operator>(const Expr& x, const Expr& y) { return ufunc(ExprOp::GREATER, x, y); }
Expr operator>=(const Expr& x, const Expr& y) { return ufunc(ExprOp::GREATER_EQUAL, x, y); }
// Gives an expression of 0s and 1s, not a bool, so it cannot tell whether two Expr objects are the
// same.
Expr operator==(const Expr& x, const Expr& y) { return ufunc(ExprOp::EQUAL, x, y); }
Expr operator!=(const Expr& x, const Expr& y) { return ufunc(ExprOp::NOT_EQUAL, x, y); }
Expr abs(const Expr& x) { return ufunc(ExprOp::ABSOLUTE, x); }
Expr pow(const Expr& x, const Expr& y) { return ufunc(ExprOp::POWER, x, y); }

namespace {

// GLSL 1.10 functions with NumPy's meaning where GLSL's builtins differ or
// are missing (GLSL 1.10 has no sinh, isnan or roundEven): each a float
// function and, after it, its vec4 form. xpSpecial holds NaN and infinity,
// as a uniform: GLSL has no literal for either.
struct Helper {
  // The GLSL name of both forms, scalar and vec4, which differ in their argument types alone.
  const char* name;
  int operands;
  const char* code;
  // One step of dependency is followed (see Generator::use), so a helper named here must not need
  // another one itself.
  const char* needs;  // another helper it calls, or ""
};

// Kept in call order, since GLSL wants a function declared before its use: a helper comes after
// the one it needs. xp_rint undoes a tie that went up to an odd number: 2.5 gives floor(3.0) = 3,
// d = 0.5, so 2; from 2^23 on a float32 has no fraction and is returned as it is, as is NaN. The
// eight rounds of xp_ipow cover the bits of an exponent up to 255, and wrapping after each product
// keeps the numbers small enough for float32 to hold exactly.
const Helper HELPERS[] = {
    {"xp_rint", 1,
     "float xp_rint(float x) {\n"
     "  if (!(abs(x) < 8388608.0)) return x;\n"
     "  float r = floor(x + 0.5);\n"
     "  float d = r - x;\n"
     "  if (d > 0.5 || (d == 0.5 && mod(r, 2.0) != 0.0)) r -= 1.0;\n"
     "  return r;\n"
     "}\n",
     ""},
    {"xp_u8", 1, "float xp_u8(float x) { return clamp(xp_rint(x), 0.0, 255.0); }\n", "xp_rint"},
    {"xp_wrap", 1, "float xp_wrap(float x) { return x - 256.0 * floor(x / 256.0); }\n", ""},
    {"xp_ipow", 2,
     "float xp_ipow(float x, float y) {\n"
     "  float r = 1.0, b = x, e = y;\n"
     "  for (int i = 0; i < 8; i++) {\n"
     "    if (mod(e, 2.0) == 1.0) r = xp_wrap(r * b);\n"
     "    b = xp_wrap(b * b);\n"
     "    e = floor(e / 2.0);\n"
     "  }\n"
     "  return r;\n"
     "}\n",
     "xp_wrap"},
    {"xp_imod", 2,
     "float xp_imod(float x, float y) { return y == 0.0 ? 0.0 : x - y * floor(x / y); }\n", ""},
    {"xp_isnan", 1, "float xp_isnan(float x) { return x != x ? 1.0 : 0.0; }\n", ""},
    {"xp_isinf", 1, "float xp_isinf(float x) { return abs(x) > 3.40282347e38 ? 1.0 : 0.0; }\n", ""},
    {"xp_isfinite", 1,
     "float xp_isfinite(float x) { return abs(x) <= 3.40282347e38 ? 1.0 : 0.0; }\n", ""},
    {"xp_sign", 1, "float xp_sign(float x) { return x != x ? x : sign(x); }\n", ""},
    {"xp_sqrt", 1, "float xp_sqrt(float x) { return x < 0.0 ? xpSpecial.x : sqrt(x); }\n", ""},
    {"xp_log", 1,
     "float xp_log(float x) { return x < 0.0 ? xpSpecial.x : x == 0.0 ? -xpSpecial.y : log(x); }\n",
     ""},
    {"xp_log2", 1,
     "float xp_log2(float x) {\n"
     "  return x < 0.0 ? xpSpecial.x : x == 0.0 ? -xpSpecial.y : log2(x);\n"
     "}\n",
     ""},
    {"xp_log10", 1,
     "float xp_log10(float x) {\n"
     "  return x < 0.0 ? xpSpecial.x : x == 0.0 ? -xpSpecial.y : log2(x) * 0.30102999566398120;\n"
     "}\n",
     ""},
    // llvmpipe's asin, acos and atan are off by hundreds of ULPs (atan by
    // millions near 0: docs/accuracy.md); these are Cephes's float32
    // polynomials, within a few.
    {"xp_atan", 1,
     "float xp_atan(float x) {\n"
     "  float t = abs(x), y = 0.0;\n"
     "  if (t > 3.40282347e38) return sign(x) * 1.57079632679489662;\n"
     "  if (t > 2.414213562373095) {\n"
     "    y = 1.57079632679489662;\n"
     "    t = -1.0 / t;\n"
     "  } else if (t > 0.4142135623730950) {\n"
     "    y = 0.78539816339744831;\n"
     "    t = (t - 1.0) / (t + 1.0);\n"
     "  }\n"
     "  float z = t * t;\n"
     "  y += (((8.05374449538e-2 * z - 1.38776856032e-1) * z + 1.99777106478e-1) * z -\n"
     "        3.33329491539e-1) * z * t + t;\n"
     "  return x < 0.0 ? -y : y;\n"
     "}\n",
     ""},
    {"xp_asin", 1,
     "float xp_asin(float x) {\n"
     "  float a = abs(x);\n"
     "  if (a > 1.0) return xpSpecial.x;\n"
     "  bool wide = a > 0.5;\n"
     "  float z = wide ? 0.5 * (1.0 - a) : a * a;\n"
     "  float s = wide ? sqrt(z) : a;\n"
     "  float p = ((((4.2163199048e-2 * z + 2.4181311049e-2) * z + 4.5470025998e-2) * z +\n"
     "              7.4953002686e-2) * z + 1.6666752422e-1) * z * s + s;\n"
     "  if (wide) p = 1.57079632679489662 - 2.0 * p;\n"
     "  return x < 0.0 ? -p : p;\n"
     "}\n",
     ""},
    {"xp_acos", 1,
     "float xp_acos(float x) {\n"
     "  if (abs(x) > 1.0) return xpSpecial.x;\n"
     "  if (x > 0.5) return 2.0 * xp_asin(sqrt(0.5 * (1.0 - x)));\n"
     "  if (x < -0.5) return 3.14159265358979324 - 2.0 * xp_asin(sqrt(0.5 * (1.0 + x)));\n"
     "  return 1.57079632679489662 - xp_asin(x);\n"
     "}\n",
     "xp_asin"},
    {"xp_sinh", 1,
     "float xp_sinh(float x) {\n"
     "  float a = abs(x);\n"
     "  if (a < 0.5) {\n"
     "    float s = x * x;\n"
     "    return x * (1.0 + s / 6.0 * (1.0 + s / 20.0 * (1.0 + s / 42.0 * (1.0 + s / 72.0))));\n"
     "  }\n"
     "  if (a > 80.0) return sign(x) * exp(a - 0.69314718055994531);\n"
     "  float e = exp(a);\n"
     "  return sign(x) * 0.5 * (e - 1.0 / e);\n"
     "}\n",
     ""},
    {"xp_cosh", 1,
     "float xp_cosh(float x) {\n"
     "  float a = abs(x);\n"
     "  if (a > 80.0) return exp(a - 0.69314718055994531);\n"
     "  float e = exp(a);\n"
     "  return 0.5 * (e + 1.0 / e);\n"
     "}\n",
     ""},
    {"xp_tanh", 1,
     "float xp_tanh(float x) {\n"
     "  float a = abs(x);\n"
     "  if (x != x) return x;\n"
     "  if (a > 9.1) return sign(x);\n"
     "  if (a < 0.1) {\n"
     "    float s = x * x;\n"
     "    return x * (1.0 - s * (1.0 / 3.0 - s * (2.0 / 15.0 - s * (17.0 / 315.0 - s * 62.0 / "
     "2835.0))));\n"
     "  }\n"
     "  float e = exp(-2.0 * a);\n"
     "  return sign(x) * (1.0 - e) / (1.0 + e);\n"
     "}\n",
     ""},
    {"xp_pow", 2,
     "float xp_pow(float x, float y) {\n"
     "  if (y == 0.0 || x == 1.0) return 1.0;\n"
     "  if (x != x || y != y) return xpSpecial.x;\n"
     "  float r = exp2(y * log2(abs(x)));\n"
     "  if (x < 0.0) {\n"
     "    if (floor(y) != y) return xpSpecial.x;\n"
     "    if (mod(y, 2.0) == 1.0) r = -r;\n"
     "  }\n"
     "  return r;\n"
     "}\n",
     ""},
    {"xp_mod", 2,
     "float xp_mod(float x, float y) {\n"
     "  if (y == 0.0 || x != x || y != y || abs(x) > 3.40282347e38) return xpSpecial.x;\n"
     "  if (abs(y) > 3.40282347e38) return x == 0.0 || (x < 0.0) == (y < 0.0) ? x : y;\n"
     "  float m = x - y * floor(x / y);\n"
     "  if (m != 0.0 && (m < 0.0) != (y < 0.0)) m += y;\n"
     "  if (abs(m) >= abs(y)) m -= y;\n"
     "  return m;\n"
     "}\n",
     ""},
    {"xp_atan2", 2,
     "float xp_atan2(float y, float x) {\n"
     "  if (x != x || y != y) return xpSpecial.x;\n"
     "  if (y == 0.0) return x < 0.0 ? 3.14159265358979324 : 0.0;\n"
     "  bool ix = abs(x) > 3.40282347e38, iy = abs(y) > 3.40282347e38;\n"
     "  if (ix && iy) return sign(y) * (x > 0.0 ? 0.78539816339744831 : 2.35619449019234492);\n"
     "  if (ix) return x > 0.0 ? 0.0 : sign(y) * 3.14159265358979324;\n"
     "  if (iy || x == 0.0) return sign(y) * 1.57079632679489662;\n"
     "  float r = xp_atan(y / x);\n"
     "  return x > 0.0 ? r : y > 0.0 ? r + 3.14159265358979324 : r - 3.14159265358979324;\n"
     "}\n",
     "xp_atan"},
    {"xp_hypot", 2,
     "float xp_hypot(float x, float y) {\n"
     "  float a = abs(x), b = abs(y);\n"
     "  if (a > 3.40282347e38 || b > 3.40282347e38) return xpSpecial.y;\n"
     "  if (x != x || y != y) return xpSpecial.x;\n"
     "  float m = max(a, b), n = min(a, b);\n"
     "  if (m == 0.0) return 0.0;\n"
     "  float r = n / m;\n"
     "  return m * sqrt(1.0 + r * r);\n"
     "}\n",
     ""},
    {"xp_minimum", 2,
     "float xp_minimum(float x, float y) { return x != x ? x : y != y ? y : min(x, y); }\n", ""},
    {"xp_maximum", 2,
     "float xp_maximum(float x, float y) { return x != x ? x : y != y ? y : max(x, y); }\n", ""},
    {"xp_fmin", 2,
     "float xp_fmin(float x, float y) { return x != x ? y : y != y ? x : min(x, y); }\n", ""},
    {"xp_fmax", 2,
     "float xp_fmax(float x, float y) { return x != x ? y : y != y ? x : max(x, y); }\n", ""},
};

// Picks lane by lane and does no arithmetic on the values, so a NaN or infinity in the choice not
// taken cannot reach the result, as it would through a weighted mix. It stands outside HELPERS
// because it takes three operands and has no scalar form.
const char* const WHERE_HELPER =
    "vec4 xp_where(vec4 c, vec4 x, vec4 y) {\n"
    "  return vec4(c.x != 0.0 ? x.x : y.x, c.y != 0.0 ? x.y : y.y, c.z != 0.0 ? x.z : y.z,\n"
    "              c.w != 0.0 ? x.w : y.w);\n"
    "}\n";

// Writes the vec4 overload that calls the scalar function once a lane. It has to follow the scalar
// code in the prelude, for it calls that function.
std::string vectorForm(const Helper& h) {
  std::string n = h.name;
  if (h.operands == 1) {
    return "vec4 " + n + "(vec4 a) { return vec4(" + n + "(a.x), " + n + "(a.y), " + n + "(a.z), " +
           n + "(a.w)); }\n";
  }
  return "vec4 " + n + "(vec4 a, vec4 b) {\n  return vec4(" + n + "(a.x, b.x), " + n +
         "(a.y, b.y), " + n + "(a.z, b.z), " + n + "(a.w, b.w));\n}\n";
}

// Writes an offset with a decimal point, 3 as "3.0", because GLSL 1.10 does not turn an int
// literal into a float.
std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Whether every value of the node is at least 0 (or NaN) whatever its
// arrays hold, so that a square root of it needs no select for NumPy's NaN
// of a negative. Scalars are parameters, their values no part of the body,
// so none counts. `known` holds the nodes already answered, each shared
// node once.
bool nonNegative(const Expr::Node& n, std::map<const Expr::Node*, bool>& known) {
  if (n.element == Element::UINT8) return true;  // a whole number 0..255
  auto found = known.find(&n);
  if (found != known.end()) return found->second;
  auto arg = [&](std::size_t i) { return nonNegative(*n.args[i], known); };
  auto all = [&] {
    for (std::size_t i = 0; i < n.args.size(); i++) {
      if (!arg(i)) return false;
    }
    return true;
  };
  bool answer = false;
  switch (n.op) {
    case ExprOp::ABSOLUTE:
    case ExprOp::SQUARE:
    case ExprOp::SQRT:
    case ExprOp::EXP:
    case ExprOp::EXP2:
    case ExprOp::COSH:
    case ExprOp::HYPOT:
      answer = true;
      break;
    case ExprOp::MULTIPLY: {
      // x * x, however x is read
      const Expr::Node &x = *n.args[0], &y = *n.args[1];
      // Two separate leaves of one array count as the same operand, since they read the same value
      // at the same place.
      bool same =
          &x == &y || (x.op == ExprOp::ARRAY && y.op == ExprOp::ARRAY && x.array == y.array);
      answer = same || all();
      break;
    }
    case ExprOp::MAXIMUM:  // NaN of either operand stays NaN
      answer = arg(0) || arg(1);
      break;
    case ExprOp::ADD:
    case ExprOp::MINIMUM:
    case ExprOp::FMIN:
    // Needs both operands, unlike MAXIMUM: fmax drops a NaN, so with NaN on the side known to be
    // non-negative and -1 on the other the result is -1.
    case ExprOp::FMAX:
    case ExprOp::FLOOR:
    case ExprOp::CEIL:
    case ExprOp::RINT:
    case ExprOp::CHANNELS:
    case ExprOp::SLICE:
    case ExprOp::STACK:
    case ExprOp::ASTYPE:
      answer = all();
      break;
    // For WHERE the condition in operand 0 does not matter, as the result is one of the two
    // choices. For CLIP the same operands are the bounds, which hold the result whatever x is.
    case ExprOp::CLIP:
    case ExprOp::WHERE:
      answer = arg(1) && arg(2);
      break;
    // Everything else is taken as possibly negative, float leaves and constants included. That
    // answer is the cautious one: it costs a select in the shader but does not change a value.
    default:
      break;
  }
  return known[&n] = answer;
}

// The kernel body of an expression, built once a call: each node (at each
// offset a slice puts it) one vec4 variable, computed once however often
// it is used; leaves sampled at the output's texel plus the offset.
class Generator {
 public:
  // `inputs` and `names` run in parallel: the array at index i is the sampler named at index i,
  // and the kernel is later built from the one and run with the other.
  std::vector<Array*> inputs;
  std::vector<std::string> names;
  // xpSpecial is declared for every kernel, whether or not a helper reads it, and takes the first
  // slot; `parameter` counts on that when it numbers the others.
  std::vector<Parameter> parameters{{"xpSpecial", ParamType::VEC2}};
  Values values{{"xpSpecial", Value(std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity())}};
  std::string body;
  // The grid the pass covers: an array on it read where the pass is reads
  // at `location`, as a hand-written kernel does.
  int width = 0, height = 0;

  // A constant expression has no grid, so width and height stay 0. exprBody can still write the
  // text of one.
  explicit Generator(const Expr& expr) {
    if (expr.constant()) return;
    TexelGrid grid = texelGrid(expr.shape());
    width = grid.width;
    height = grid.height;
  }

  std::string prelude() const {
    std::string text;
    // Walks the table and not the set of used names, to keep the table's order. In the set xp_ipow
    // sorts before xp_wrap, which it calls, and the shader would not compile.
    for (const Helper& h : HELPERS) {
      if (used_.count(h.name)) text += h.code + vectorForm(h);
    }
    if (where_) text += WHERE_HELPER;
    return text;
  }

  // Returns the name of the variable that holds the node at this offset, adding its declaration to
  // `body` the first time. Operands are written while compute runs, so their lines come before the
  // line that uses them. For one array added to itself: the leaf becomes v0, then v1 is v0 + v0.
  std::string value(const Expr::Node& n, long long dx, long long dy) {
    // A constant is the same at every texel, so one variable serves all offsets.
    if (n.constant) dx = dy = 0;
    // An array read at one place is one variable, whichever leaf names it.
    auto key = std::make_tuple(
        n.op == ExprOp::ARRAY ? static_cast<const void*>(n.array) : static_cast<const void*>(&n),
        dx, dy);
    auto found = memo_.find(key);
    if (found != memo_.end()) return found->second;
    std::string text = compute(n, dx, dy);
    // A slice adds no line: its value is the operand's variable at the shifted offset, remembered
    // under the slice's own key too.
    if (n.op == ExprOp::SLICE) return memo_[key] = text;
    // The memo grows by one after each new name, so a number is not given twice; remembered slices
    // take numbers as well and leave gaps.
    std::string name = "v" + std::to_string(memo_.size());
    body += " vec4 " + name + " = " + text + ";\n";
    return memo_[key] = name;
  }

  // Marks a helper, and the one it needs, for the prelude and hands back its name for the call's
  // text. A call written without going through here would lack its definition.
  std::string use(const char* helper) {
    for (const Helper& h : HELPERS) {
      if (std::string(h.name) == helper) {
        used_.insert(h.name);
        if (*h.needs) used_.insert(h.needs);
      }
    }
    return helper;
  }

 private:
  // One sampler an array, found by address, so an array read by several leaves or at several
  // offsets takes one texture unit.
  std::string input(Array* array) {
    for (std::size_t i = 0; i < inputs.size(); i++) {
      if (inputs[i] == array) return names[i];
    }
    inputs.push_back(array);
    names.push_back("x" + std::to_string(inputs.size() - 1));
    return names.back();
  }

  // The first name is k0, as xpSpecial already holds one slot. Since the body holds the name and
  // not the number, x * 2 and x * 3 have the same text and share a built kernel.
  std::string parameter(ParamType type, Value v) {
    std::string name = "k" + std::to_string(parameters.size() - 1);
    parameters.push_back({name, type});
    values.emplace(name, v);
    return name;
  }

  // An operand as the node `of` combines it: one value broadcast over the
  // lanes where it has one and the node more.
  std::string operand(const Expr::Node& a, const Expr::Node& of, long long dx, long long dy) {
    std::string v = value(a, dx, dy);
    // A one-lane value has its number in x alone, so an (H, W) array times an (H, W, 3) one needs
    // "v0.xxxx" to reach the other lanes. The suffix is valid because `value` returns a variable's
    // name and not a longer expression.
    return lanes(a) == 1 && lanes(of) > 1 ? v + ".xxxx" : v;
  }

  // Writes the right-hand side for one node, its operands already reduced to variable names, which
  // is why no parentheses are needed around them.
  std::string compute(const Expr::Node& n, long long dx, long long dy) {
    auto arg = [&](std::size_t i) { return operand(*n.args[i], n, dx, dy); };
    auto call = [&](const char* helper, std::size_t count) {
      std::string text = use(helper) + std::string("(") + arg(0);
      if (count > 1) text += ", " + arg(1);
      return text + ")";
    };
    // xp_wrap subtracts 256 times the floor of x / 256, so it handles both ends: 300 gives 44, and
    // 3 - 5 = -2 gives -2 + 256 = 254.
    bool bytes = n.element == Element::UINT8 && wrapsAsBytes(n.op);
    auto wrapped = [&](const std::string& text) {
      return bytes ? use("xp_wrap") + std::string("(") + text + ")" : text;
    };
    switch (n.op) {
      case ExprOp::ARRAY: {
        std::string name = input(n.array);
        // Offset and size must both match: an array of another size, such as the source of a
        // slice, is not covered by `location` texel for texel.
        bool here = dx == 0 && dy == 0 && n.array->width == width && n.array->height == height;
        // `t` is put at the very front of the body, ahead of lines already written, and just once;
        // later reads find it declared.
        if (!here && !texel_) {
          // The output's texel, which a read elsewhere offsets.
          body = " vec2 t = floor(gl_FragCoord.xy);\n" + body;
          texel_ = true;
        }
        // The added 0.5 aims at the texel's centre: output texel 10 with an offset of 3 samples at
        // 13.5, which the array's Scale uniform turns into a texture coordinate.
        std::string at = here ? "texture2D(" + name + ", location)"
                              : "texture2D(" + name + ", (t + vec2(" + number(double(dx)) + ", " +
                                    number(double(dy)) + ") + 0.5) * " + name + "Scale)";
        // A uint8 texture reads as 0 to 1, so it is scaled back and rounded to the whole number:
        // 200 is read as about 0.7843 and becomes 200 again.
        return n.element == Element::UINT8 ? "floor(" + at + " * 255.0 + 0.5)" : at;
      }
      case ExprOp::SCALAR:
        return "vec4(" + parameter(ParamType::FLOAT, Value(float(n.value))) + ")";
      case ExprOp::VECTOR: {
        // Lanes past the vector's length are 0. A (1,) vector has its value in x and is spread by
        // `operand` where the node has more lanes.
        float v[4] = {0, 0, 0, 0};
        for (std::size_t i = 0; i < n.vector.size(); i++) v[i] = float(n.vector[i]);
        return parameter(ParamType::VEC4, Value(v[0], v[1], v[2], v[3]));
      }
      case ExprOp::NEGATIVE:
        return wrapped("-" + arg(0));
      case ExprOp::ABSOLUTE:
        return "abs(" + arg(0) + ")";
      case ExprOp::SIN:
        return "sin(" + arg(0) + ")";
      case ExprOp::COS:
        return "cos(" + arg(0) + ")";
      case ExprOp::TAN:
        return "tan(" + arg(0) + ")";
      case ExprOp::ARCSIN:
        return call("xp_asin", 1);
      case ExprOp::ARCCOS:
        return call("xp_acos", 1);
      case ExprOp::ARCTAN:
        return call("xp_atan", 1);
      case ExprOp::SINH:
        return call("xp_sinh", 1);
      case ExprOp::COSH:
        return call("xp_cosh", 1);
      case ExprOp::TANH:
        return call("xp_tanh", 1);
      case ExprOp::EXP:
        return "exp(" + arg(0) + ")";
      case ExprOp::EXP2:
        return "exp2(" + arg(0) + ")";
      case ExprOp::LOG:
        return call("xp_log", 1);
      case ExprOp::LOG2:
        return call("xp_log2", 1);
      case ExprOp::LOG10:
        return call("xp_log10", 1);
      case ExprOp::SQRT:
        // Picks the plain builtin when the operand cannot be negative; otherwise xp_sqrt, which
        // gives NaN below zero.
        return nonNegative(*n.args[0], nonNegative_) ? "sqrt(" + arg(0) + ")" : call("xp_sqrt", 1);
      case ExprOp::SQUARE:
        // Both calls return the same variable, so the operand is computed once.
        return wrapped(arg(0) + " * " + arg(0));
      case ExprOp::SIGN:
        return call("xp_sign", 1);
      case ExprOp::FLOOR:
        return "floor(" + arg(0) + ")";
      case ExprOp::CEIL:
        return "ceil(" + arg(0) + ")";
      case ExprOp::RINT:
        return call("xp_rint", 1);
      case ExprOp::ISNAN:
        return call("xp_isnan", 1);
      case ExprOp::ISINF:
        return call("xp_isinf", 1);
      case ExprOp::ISFINITE:
        return call("xp_isfinite", 1);
      case ExprOp::ADD:
        return wrapped(arg(0) + " + " + arg(1));
      case ExprOp::SUBTRACT:
        return wrapped(arg(0) + " - " + arg(1));
      case ExprOp::MULTIPLY:
        return wrapped(arg(0) + " * " + arg(1));
      case ExprOp::DIVIDE:
        return arg(0) + " / " + arg(1);
      case ExprOp::POWER:
        // Bytes need the wrapping integer power: 3 to the 6th is 729, which must come out as 729 -
        // 512 = 217.
        return n.element == Element::UINT8 ? call("xp_ipow", 2) : call("xp_pow", 2);
      case ExprOp::REMAINDER:
        return n.element == Element::UINT8 ? call("xp_imod", 2) : call("xp_mod", 2);
      case ExprOp::ARCTAN2:
        return call("xp_atan2", 2);
      case ExprOp::HYPOT:
        return call("xp_hypot", 2);
      case ExprOp::MINIMUM:
        return call("xp_minimum", 2);
      case ExprOp::MAXIMUM:
        return call("xp_maximum", 2);
      case ExprOp::FMIN:
        return call("xp_fmin", 2);
      case ExprOp::FMAX:
        return call("xp_fmax", 2);
      case ExprOp::LESS:
        // GLSL compares vectors lane by lane into a bvec4, and the constructor turns true and
        // false into 1.0 and 0.0, the values that `where` and arithmetic read.
        return "vec4(lessThan(" + arg(0) + ", " + arg(1) + "))";
      case ExprOp::LESS_EQUAL:
        return "vec4(lessThanEqual(" + arg(0) + ", " + arg(1) + "))";
      case ExprOp::GREATER:
        return "vec4(greaterThan(" + arg(0) + ", " + arg(1) + "))";
      case ExprOp::GREATER_EQUAL:
        return "vec4(greaterThanEqual(" + arg(0) + ", " + arg(1) + "))";
      case ExprOp::EQUAL:
        return "vec4(equal(" + arg(0) + ", " + arg(1) + "))";
      case ExprOp::NOT_EQUAL:
        return "vec4(notEqual(" + arg(0) + ", " + arg(1) + "))";
      case ExprOp::WHERE:
        where_ = true;
        return "xp_where(" + arg(0) + ", " + arg(1) + ", " + arg(2) + ")";
      case ExprOp::CLIP:
        // The lower bound is applied first and the upper one last, so with crossed bounds the
        // upper wins: 5 clipped to 8 and 3 goes to 8, then 3. These helpers, unlike the builtins,
        // keep a NaN.
        use("xp_minimum");
        return "xp_minimum(" + use("xp_maximum") + "(" + arg(0) + ", " + arg(1) + "), " + arg(2) +
               ")";
      case ExprOp::ASTYPE:
        // Only uint8 changes the value here. A float16 target is passed on at the precision the
        // pass computes in.
        return n.target == Element::UINT8 ? call("xp_u8", 1) : arg(0);
      case ExprOp::CHANNELS: {
        const char* lane = "xyzw";
        // Moves the chosen lanes to the front: first 1 with count 2 gives (y, z, 0.0, 0.0). It
        // reads `value` and not `operand`, for nothing is to be broadcast.
        std::string v = value(*n.args[0], dx, dy), text = "vec4(";
        for (int i = 0; i < 4; i++) {
          text += i ? ", " : "";
          text += i < n.count ? v + "." + lane[n.first + i] : std::string("0.0");
        }
        return text + ")";
      }
      case ExprOp::STACK: {
        std::string text = "vec4(";
        for (std::size_t i = 0; i < 4; i++) {
          text += i ? ", " : "";
          // Each part is an (H, W) node, so its number is in x.
          text += i < n.args.size() ? value(*n.args[i], dx, dy) + ".x" : std::string("0.0");
        }
        return text + ")";
      }
      case ExprOp::SLICE:
        // Columns shift x and rows shift y. Nested slices add up: rows from 3 of a slice with rows
        // from 2 read the array at row 5.
        return value(*n.args[0], dx + n.column, dy + n.row);
    }
    // Reached by no op of the switch; it gives the function a value on every path.
    return "vec4(0.0)";
  }

  // Keyed by address and offset. The addresses stay valid because the expression being written
  // holds its nodes for as long as the generator is in use.
  std::map<std::tuple<const void*, long long, long long>, std::string> memo_;
  std::set<std::string> used_;
  bool where_ = false;
  bool texel_ = false;
  std::map<const Expr::Node*, bool> nonNegative_;
};

// The built kernels of each GL context, by prelude and body. Never
// destroyed (the toolkit leaves its GL contexts to the process's end); a
// GL context's entry goes once it has ended, its kernels then freeing
// nothing.
struct Cache {
  std::map<std::string, std::unique_ptr<Kernel>> kernels;
  // Counts kernels built in this context and is not lowered, which exprProgramsBuilt reports.
  int built = 0;
};
using Caches = std::map<std::weak_ptr<GlState>, Cache, std::owner_less<std::weak_ptr<GlState>>>;

// Guards the map of caches and what is in it. It is held while a kernel is built but not while one
// runs.
std::mutex cacheMutex;
Caches& caches() {
  static Caches* c = new Caches;
  return *c;
}

// The caller must hold cacheMutex: even a lookup may erase the entries of ended contexts or add an
// empty one. The key is a weak_ptr, so a cache does not keep its context alive.
Cache& cacheOf(Context& context) {
  Caches& all = caches();
  for (auto it = all.begin(); it != all.end();) {
    it = it->first.expired() ? all.erase(it) : std::next(it);
  }
  return all[std::weak_ptr<GlState>(context.glShared())];
}

// Call it once the body is complete, since prelude and body together are the key. The reference
// stays good after the lock is released: the kernel is held by a unique_ptr, so a growing map does
// not move it.
Kernel& kernelOf(Context& context, const Generator& g) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  Cache& cache = cacheOf(context);
  std::string prelude = g.prelude();
  std::unique_ptr<Kernel>& kernel = cache.kernels[prelude + "\n" + g.body];
  // Also true when an earlier build threw and left an empty entry behind, so the build is tried
  // again.
  if (!kernel) {
    KernelOptions options;
    options.prelude = prelude;
    options.parameters = g.parameters;
    options.resample = g.names;  // a slice reads its array on another grid
    kernel = std::make_unique<Kernel>(context, g.body, g.names, options);
    cache.built++;
  }
  return *kernel;
}

void requireArray(const Expr& expr, const char* what) {
  if (expr.constant()) {
    misuse(std::string(what) +
           " needs an expression of at least one array, not of constants alone");
  }
}

// `at` throws when no array was read; the caller has refused constant expressions before this.
Context& contextOf(const Generator& g) { return g.inputs.at(0)->liveContext(); }

}  // namespace

// Gives the text for a single pass with no splitting and no conversion to an output's dtype, and
// touches no GL state.
std::string exprBody(const Expr& expr) {
  Generator g(expr);
  std::string v = g.value(*expr.node(), 0, 0);
  g.body += " gl_FragColor = " + v + ";\n";
  return g.prelude() + g.body;
}

int exprProgramsBuilt(Context& context) {
  // Needed for a mere read as well, because cacheOf changes the map.
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheOf(context).built;
}

// Takes the smaller of the two unit counts, and at least 1 so that a pass can read something.
int exprPassInputs(Context& context) {
  const GlState& state = *context.glShared();
  return std::max(1, std::min(state.fragmentUnits, state.textureUnits));
}

void checkEvaluable(const Expr& expr) { requireArray(expr, "computing into an array"); }

namespace {

// One pass of an expression that samples no more arrays than a pass can.
void runPass(const Expr& expr, Array& out) {
  Context& context = out.liveContext();
  Generator g(expr);
  std::string v = g.value(*expr.node(), 0, 0);
  bool bytes = out.format().element == Element::UINT8;
  // The output's dtype decides the encoding, not the expression's. For uint8 the value is rounded,
  // clamped to 0..255 and divided by 255, the 0 to 1 range the texture stores: 300.2 becomes 255
  // and is written as 1.0. This must be done before kernelOf, which takes the text as its key.
  g.body += " gl_FragColor = " + (bytes ? g.use("xp_u8") + std::string("(") + v + ") / 255.0" : v) +
            ";\n";
  Kernel& kernel = kernelOf(context, g);
  bool reads = false;
  for (const Array* input : g.inputs) {
    // Two Array objects can name one texture, so the ids are compared as well as the addresses.
    reads = reads || input == &out || input->Texture::id == out.Texture::id;
  }
  if (!reads) {
    kernel.run(out, g.inputs, g.values);
    return;
  }
  // No pass reads the texture it writes: the result goes to new storage,
  // which then takes the place of out's.
  Array fresh(&context, "expression", out.shape(), out.format().element, Array::Uncleared{});
  // Set before the swap, so the storage that takes out's place has the edge out had.
  fresh.setEdge(out.edge());
  kernel.run(fresh, g.inputs, g.values);
  swapArrays(out, fresh);
}

// Counts by array, not by leaf, since leaves of one array share a sampler.
std::size_t distinctArrays(const Expr::Node& root) {
  std::set<const Expr::Node*> seen;
  std::set<const Array*> arrays;
  std::vector<const Expr::Node*> todo{&root};
  while (!todo.empty()) {
    const Expr::Node* n = todo.back();
    todo.pop_back();
    if (!seen.insert(n).second) continue;
    if (n->op == ExprOp::ARRAY) arrays.insert(n->array);
    for (const NodePtr& a : n->args) todo.push_back(a.get());
  }
  return arrays.size();
}

// Follows the first operand that reads an array down to a leaf. An operand that is not constant
// has such a leaf below it, so one path is enough.
Context& contextOfArrays(const Expr::Node& n) {
  if (n.op == ExprOp::ARRAY) return n.array->liveContext();
  for (const NodePtr& a : n.args) {
    if (!a->constant) return contextOfArrays(*a);
  }
  misuse("an expression of no array runs on no context");
}

// An expression cut so that each pass samples at most as many distinct
// arrays as a fragment shader has texture units: from the leaves up, a node
// whose operands together read more has its operands computed first, the
// one that leaves the fewest arrays to read first, each into a temporary
// that the node then reads as a leaf. A cut stores a uint8 value as uint8
// (it is a whole number 0..255) and any other as float32, what a pass
// computes in, so a split expression does the arithmetic one pass would.
// The temporaries come from the context's pool and go back to it when the
// split is dropped.
class Split {
 public:
  explicit Split(Context& context) : context_(context), limit_(exprPassInputs(context)) {}

  // The returned expression may read temporaries that this object owns and the nodes do not keep,
  // so the Split must live until the pass over the result has run.
  Expr fit(const Expr& expr) {
    if (distinctArrays(*expr.node()) <= std::size_t(limit_)) return expr;
    return ExprBuild::of(visit(expr.node()).node);
  }

 private:
  struct Done {
    NodePtr node;                   // the node as the passes read it
    std::set<const Array*> arrays;  // the distinct arrays it samples
  };

  // Works from the leaves up and remembers each node, so a shared operand is fitted once. When it
  // returns, the node reads no more than the limit. References into done_ stay valid as it grows,
  // since a std::map does not move its elements.
  const Done& visit(const NodePtr& n) {
    auto found = done_.find(n.get());
    if (found != done_.end()) return found->second;
    for (const NodePtr& a : n->args) visit(a);
    // With a limit of 2, (a + b) + (c + d) reads 4 arrays. Cutting a + b leaves c, d and the
    // temporary, 3; cutting c + d then leaves two temporaries, and the node fits. A cut operand
    // becomes a leaf and is no candidate again, so the loop ends.
    while (reads(*n, nullptr) > std::size_t(limit_)) {
      const NodePtr* best = nullptr;
      std::size_t left = 0;
      for (const NodePtr& a : n->args) {
        const Done& d = done_.at(a.get());
        // Storing a leaf or a constant in a temporary would save no texture unit.
        if (d.node->constant || d.node->op == ExprOp::ARRAY) continue;
        std::size_t after = reads(*n, a.get());
        // On a tie the operand that reads more arrays is cut; on a full tie the earlier one stays
        // chosen.
        if (!best || after < left ||
            (after == left && d.arrays.size() > done_.at(best->get()).arrays.size())) {
          best = &a;
          left = after;
        }
      }
      // All operands are leaves or constants by now, as in a stack of four arrays where a pass
      // samples three, and nothing more can be cut.
      if (!best) {
        throw Error(ErrorKind::MISSING_FEATURE,
                    "an expression's " + std::string(exprOpName(n->op)) + " reads " +
                        std::to_string(reads(*n, nullptr)) + " arrays at once, and a pass of " +
                        "this OpenGL samples " + std::to_string(limit_) +
                        " (GL_MAX_TEXTURE_IMAGE_UNITS)");
      }
      cut(*best);
    }
    Done d{n, {}};
    if (n->op == ExprOp::ARRAY) d.arrays.insert(n->array);
    bool changed = false;
    std::vector<NodePtr> args;
    for (const NodePtr& a : n->args) {
      const Done& part = done_.at(a.get());
      d.arrays.insert(part.arrays.begin(), part.arrays.end());
      args.push_back(part.node);
      changed = changed || part.node != a;
    }
    // The node is copied when an operand was replaced and is otherwise used as it is. Changing it
    // in place would leave the caller's expression reading temporaries that end with this Split.
    if (changed) {
      d.node = std::make_shared<Expr::Node>(*n);
      d.node->args = std::move(args);
    }
    return done_[n.get()] = std::move(d);
  }

  // The distinct arrays the node's operands read, with `cut` (one of them)
  // read as one new array.
  std::size_t reads(const Expr::Node& n, const Expr::Node* cut) const {
    std::set<const Array*> all;
    for (const NodePtr& a : n.args) {
      if (a.get() == cut) continue;
      const std::set<const Array*>& part = done_.at(a.get()).arrays;
      all.insert(part.begin(), part.end());
    }
    // The operand being cut would itself be read as one new array, hence the 1.
    return all.size() + (cut ? 1 : 0);
  }

  // Runs the operand's pass now and puts a leaf in its done_ entry, so nodes fitted later read the
  // temporary. visit has already brought the operand within the limit, so a single pass is enough.
  void cut(const NodePtr& original) {
    Done& d = done_.at(original.get());
    const Expr::Node& n = *d.node;
    Element stored = n.element == Element::UINT8 ? Element::UINT8 : Element::FLOAT32;
    temporaries_.push_back(
        std::make_unique<Array>(&context_, "expression part", n.shape, stored, Array::Uncleared{}));
    Array& part = *temporaries_.back();
    runPass(ExprBuild::of(d.node), part);
    auto leaf = std::make_shared<Expr::Node>();
    leaf->op = ExprOp::ARRAY;
    leaf->constant = false;
    leaf->shape = n.shape;
    leaf->element = stored;
    leaf->array = &part;
    // Releases the old node that `n` refers to, so it has to be the last step.
    d = Done{leaf, {&part}};
  }

  Context& context_;
  int limit_ = 1;
  std::map<const Expr::Node*, Done> done_;
  // Held by unique_ptr so that an array's address, stored in a leaf, survives the vector growing.
  std::vector<std::unique_ptr<Array>> temporaries_;
};

}  // namespace

// Shapes must match exactly, but the dtype may differ: runPass stores the values in the output's
// own. The checks come before the split, so a refused call runs no pass.
void evaluate(const Expr& expr, Array& out) {
  requireArray(expr, "computing into an array");
  Context& context = out.liveContext();
  if (out.shape() != expr.shape()) {
    misuse("the expression has shape " + shapeText(expr.shape()) + " and the output" +
           nameAfter(out) + " has shape " + shapeText(out.shape()) +
           "; it is computed into an array of its shape");
  }
  // A named local and not a temporary in the call: its arrays have to last until the final pass
  // has read them.
  Split split(context);
  runPass(split.fit(expr), out);
}

ExprReduce exprReduceNamed(const std::string& name) {
  if (name == "sum") return ExprReduce::SUM;
  if (name == "min") return ExprReduce::MIN;
  if (name == "max") return ExprReduce::MAX;
  if (name == "mean") return ExprReduce::MEAN;
  misuse("an expression reduces by sum, min, max or mean, not " + name);
}

// Runs the expression as the map step of the reducer, then folds the per-channel numbers that come
// back into one unless `perChannel` asks for them as they are.
Reduced reduce(Reducer& reducer, const Expr& expr, ExprReduce op, bool perChannel) {
  requireArray(expr, "a reduction");
  const std::vector<std::size_t>& shape = expr.shape();
  if (perChannel && shape.size() != 3) {
    misuse("a reduction per channel takes an (H, W, C) expression, not one of shape " +
           shapeText(shape));
  }
  Split split(contextOfArrays(*expr.node()));
  Expr fitted = split.fit(expr);
  Generator g(fitted);
  std::string v = g.value(*fitted.node(), 0, 0);
  // Written without the uint8 encoding of runPass: the reducer is to see the values themselves,
  // 200 and not 200 / 255.
  g.body += " gl_FragColor = " + v + ";\n";
  Kernel& map = kernelOf(contextOf(g), g);
  // MEAN reduces as a sum and is divided at the end.
  ReduceOp rop = op == ExprReduce::MIN   ? ReduceOp::MIN
                 : op == ExprReduce::MAX ? ReduceOp::MAX
                                         : ReduceOp::SUM;
  TexelGrid grid = texelGrid(shape);
  std::vector<float> channels = reducer.reduceMap(map, grid, rop, g.inputs, g.values);
  Reduced result;
  Element e = expr.element();
  // Sets the name of the dtype NumPy would give; the numbers themselves are not converted here.
  switch (op) {
    case ExprReduce::SUM:
      result.dtype = e == Element::UINT8 ? "uint64" : elementName(e);
      break;
    case ExprReduce::MEAN:
      result.dtype = e == Element::UINT8 ? "float64" : elementName(e);
      break;
    default:
      result.dtype = elementName(e);
  }
  // The number of values behind each result: for a (4, 5, 3) expression 60 over all, or 60 / 3 =
  // 20 for each channel.
  double count = double(grid.values) / (perChannel ? double(grid.channels) : 1.0);
  if (perChannel) {
    for (float c : channels) result.values.push_back(op == ExprReduce::MEAN ? c / count : c);
    return result;
  }
  double whole = channels[0];
  for (std::size_t i = 1; i < channels.size(); i++) {
    double c = channels[i];
    // Tested apart because std::min and std::max compare with <, which is false for NaN, so the
    // outcome would depend on the order of the channels.
    if (std::isnan(whole) || std::isnan(c)) {
      whole = std::numeric_limits<double>::quiet_NaN();
    } else if (rop == ReduceOp::SUM) {
      whole += c;
    } else {
      whole = rop == ReduceOp::MIN ? std::min(whole, c) : std::max(whole, c);
    }
  }
  result.values.push_back(op == ExprReduce::MEAN ? whole / count : whole);
  return result;
}

// Negative axes count from the end, and the set drops repeats and order: for three dimensions (1,
// 0), (0, 1) and (-3, -2) are the same request.
ReduceAxes reduceAxes(const std::vector<std::size_t>& shape, const std::vector<long long>& axes) {
  long long dims = (long long)shape.size();
  std::set<long long> own;
  std::string given;
  for (long long a : axes) {
    given += (given.empty() ? "" : ", ") + std::to_string(a);
    long long axis = a < 0 ? a + dims : a;
    if (axis < 0 || axis >= dims) {
      misuse("axis " + std::to_string(a) + " is past the " + std::to_string(dims) +
             " dimensions of an expression of shape " + shapeText(shape));
    }
    own.insert(axis);
  }
  // No axis at all means all of them, as does naming each one, so (0, 1) of an (H, W) expression
  // is ALL while for (H, W, C) it is one value a channel.
  if (own.empty() || (long long)own.size() == dims) return ReduceAxes::ALL;
  if (dims == 3 && own == std::set<long long>{0, 1}) return ReduceAxes::PER_CHANNEL;
  if (dims == 3 && own == std::set<long long>{2}) return ReduceAxes::CHANNEL_AXIS;
  misuse("an expression of shape " + shapeText(shape) + " reduces over every axis, over (0, 1) " +
         "to one value a channel, or over its channel axis, not over axis (" + given + ")");
}

// Returns a new expression and runs nothing. Three channels are folded from the left as (c0 + c1)
// + c2, and a mean divides that by 3. The uint8 source of a sum or mean is made float32 first,
// since uint8 addition here wraps at 256: 200 + 100 would give 44.
Expr reduceChannels(const Expr& expr, ExprReduce op) {
  const std::vector<std::size_t>& shape = expr.shape();
  if (expr.constant() || shape.size() != 3) {
    misuse("a reduction over the channel axis takes an (H, W, C) expression, not one of shape " +
           shapeText(shape));
  }
  int count = int(shape[2]);
  // A sum of uint8 channels is NumPy's wider integer, which float32 holds.
  Expr source =
      expr.element() == Element::UINT8 && (op == ExprReduce::SUM || op == ExprReduce::MEAN)
          ? astype(expr, Element::FLOAT32)
          : expr;
  // Dropping the channel axis makes each part (H, W), which is also the shape of the result; with
  // one channel this is already the answer for sum, min and max.
  Expr result = channels(source, 0, 1, true);
  for (int i = 1; i < count; i++) {
    Expr part = channels(source, i, 1, true);
    result = op == ExprReduce::MIN   ? ufunc(ExprOp::MINIMUM, result, part)
             : op == ExprReduce::MAX ? ufunc(ExprOp::MAXIMUM, result, part)
                                     : result + part;
  }
  if (op == ExprReduce::MEAN) result = result / Expr(double(count));
  return result;
}

}  // namespace gpgpu
