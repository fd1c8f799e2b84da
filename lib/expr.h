#pragma once

// Expressions on arrays as NumPy writes them: operators, ufuncs, where,
// clip, astype, channel selection and stacking and rectangular slices on
// gpgpu::Array and scalars, built into a tree that the library turns into
// one kernel body and runs in one pass (or maps into a reduction; split
// into several where it names more arrays than a pass samples). The
// scalars are the kernel's parameters, so their values never change the
// program; programs are kept per GL context, keyed by what the body is
// made of (the tree's operations, dtypes, shapes and slices).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "array.h"
#include "kernel.h"
#include "reduce.h"

namespace gpgpu {

// The operations, with NumPy's ufunc names (exprOpName).
enum class ExprOp {
  ARRAY,
  SCALAR,
  VECTOR,
  // one operand
  NEGATIVE,
  ABSOLUTE,
  SIN,
  COS,
  TAN,
  ARCSIN,
  ARCCOS,
  ARCTAN,
  SINH,
  COSH,
  TANH,
  EXP,
  EXP2,
  LOG,
  LOG2,
  LOG10,
  SQRT,
  SQUARE,
  SIGN,
  FLOOR,
  CEIL,
  RINT,
  ISNAN,
  ISINF,
  ISFINITE,
  // two operands
  ADD,
  SUBTRACT,
  MULTIPLY,
  DIVIDE,
  POWER,
  REMAINDER,
  ARCTAN2,
  HYPOT,
  MINIMUM,
  MAXIMUM,
  FMIN,
  FMAX,
  LESS,
  LESS_EQUAL,
  GREATER,
  GREATER_EQUAL,
  EQUAL,
  NOT_EQUAL,
  // the rest
  WHERE,
  CLIP,
  ASTYPE,
  CHANNELS,
  STACK,
  SLICE,
};

// NumPy's name of the ufunc, or of the operation ("where", "astype" ...).
const char* exprOpName(ExprOp op);
// The ufunc of that NumPy name taking `operands` operands ("true_divide",
// "mod", "abs" and "pow" too), or nothing: an expression takes no other.
std::optional<ExprOp> exprUfuncNamed(const std::string& name, int operands);
// The names of every ufunc an expression takes, one and two operands.
std::vector<std::string> exprUfuncNames();

// One node of an expression, shared: expressions are values, cheap to copy.
// An array leaf reads the array when the expression runs, not when it is
// built; `keep` holds whatever keeps that array alive for a front end.
class Expr {
 public:
  struct Node;

  // An array of the library (implicit, so `a + b` works on arrays).
  Expr(Array& array, std::shared_ptr<void> keep = {});
  // A scalar: a kernel parameter. `integral` says it was written as a whole
  // number, which NumPy's promotion with uint8 arrays tells apart.
  Expr(double value, bool integral = false);
  Expr(int value) : Expr(double(value), true) {}
  // A (C,) vector of one value a channel, C from 1 to 4.
  static Expr channelVector(const std::vector<double>& values);

  // NumPy's shape of the result: empty for a scalar, (C,) for a vector.
  const std::vector<std::size_t>& shape() const;
  // The result's dtype (a comparison's is uint8, 0 or 1).
  Element element() const;
  // Whether it reads no array (a scalar or a vector).
  bool constant() const;
  // Operations and leaves, each shared node once.
  std::size_t nodes() const;

  // From now on the expression reads `result` (which holds its value) in
  // place of computing it again, in itself and in every expression built
  // on it: a front end that has computed an expression once.
  void settle(Array& result, std::shared_ptr<void> keep = {});
  bool settled() const;

  const std::shared_ptr<Node>& node() const { return node_; }

 private:
  explicit Expr(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  friend struct ExprBuild;
  std::shared_ptr<Node> node_;
};

// The operations. Each checks its operands' shapes (scalars; a (C,)
// channel vector against (H, W, C) or (H, W, 1); (H, W) or (H, W, 1)
// against (H, W, C); equal shapes) and refuses any other pair with
// Error (MISUSE) at once. Result dtypes follow NumPy's promotion for
// float32, float16 and uint8 (uint8 with uint8 stays uint8 and wraps as
// NumPy's does; float64 results are float32).
Expr ufunc(ExprOp op, const Expr& x);
Expr ufunc(ExprOp op, const Expr& x, const Expr& y);
Expr where(const Expr& condition, const Expr& x, const Expr& y);
Expr clip(const Expr& x, const Expr& low, const Expr& high);
// To float32 or float16 as the value is; to uint8 rounded to the nearest
// (ties to even) and clamped to 0..255, where NumPy wraps.
Expr astype(const Expr& x, Element element);
// x[..., first:first + count] of an (H, W, C) expression; `drop` (count 1
// only) gives x[..., first], of shape (H, W).
Expr channels(const Expr& x, int first, int count, bool drop);
// np.stack(parts, axis=-1) of 2 to 4 (H, W) expressions of one shape.
Expr stack(const std::vector<Expr>& parts);
// x[rows.start:rows.stop:rows.step, columns...] of a two- or
// three-dimensional expression: whole numbers as Python's slice.indices
// gives them; only unit steps and non-empty slices are taken.
struct SliceRange {
  long long start, stop, step;
};
Expr slice(const Expr& x, SliceRange rows, SliceRange columns);
// x[..., range] of an (H, W, C) expression, the range as slice.indices(C)
// gives it: unit steps, at least one channel.
Expr channels(const Expr& x, SliceRange range);

Expr operator-(const Expr& x);
Expr operator+(const Expr& x, const Expr& y);
Expr operator-(const Expr& x, const Expr& y);
Expr operator*(const Expr& x, const Expr& y);
Expr operator/(const Expr& x, const Expr& y);
Expr operator%(const Expr& x, const Expr& y);
Expr operator<(const Expr& x, const Expr& y);
Expr operator<=(const Expr& x, const Expr& y);
Expr operator>(const Expr& x, const Expr& y);
Expr operator>=(const Expr& x, const Expr& y);
Expr operator==(const Expr& x, const Expr& y);
Expr operator!=(const Expr& x, const Expr& y);
Expr abs(const Expr& x);
Expr pow(const Expr& x, const Expr& y);

// Runs the expression into `out` in one pass, which has its shape and
// stores it as out's dtype (a float into uint8 as astype(uint8) does). An
// `out` the expression reads is written through a new array whose storage
// then takes its place (swapArrays), so no pass reads the texture it
// writes. Refused (MISUSE): an expression of no array, another shape.
void evaluate(const Expr& expr, Array& out);
// Throws what evaluate refuses of the expression alone (no array in it).
void checkEvaluable(const Expr& expr);

// A reduction of the expression's values (its map fused into the
// reducer's first pass; a map of more arrays than a pass samples split as
// evaluate splits it), NumPy's dtype for the result by name: sum keeps
// float32, makes float16 float32 (where NumPy would overflow at 65504) and
// uint8 "uint64"; min and max keep the dtype; mean is float32 (NumPy's
// float64 for uint8, given as float32).
enum class ExprReduce { SUM, MIN, MAX, MEAN };
ExprReduce exprReduceNamed(const std::string& name);
struct Reduced {
  std::vector<double> values;  // one, or one a channel
  std::string dtype;
};
// Over every value (perChannel false) or one value a channel of an
// (H, W, C) expression (NumPy's axis=(0, 1)); an (H, W) or (N,) one has no
// channel axis to keep (refused).
Reduced reduce(Reducer& reducer, const Expr& expr, ExprReduce op, bool perChannel);
// Which reduction NumPy's `axis` asks of an expression of `shape`: every
// value (no axes, or all of them), one value a channel ((0, 1) of an
// (H, W, C) shape), or over the channel axis (its axis 2); axes may count
// from the end. Any other is refused (MISUSE).
enum class ReduceAxes { ALL, PER_CHANNEL, CHANNEL_AXIS };
ReduceAxes reduceAxes(const std::vector<std::size_t>& shape, const std::vector<long long>& axes);
// The reduction over the channel axis (NumPy's axis=-1) of an (H, W, C)
// expression, itself an expression of shape (H, W).
Expr reduceChannels(const Expr& expr, ExprReduce op);

// The kernel body and prelude an expression runs as in one pass (for a look
// at what it makes; a split expression's whole tree, as one pass would run
// it), and how many programs expressions have built on the context.
std::string exprBody(const Expr& expr);
int exprProgramsBuilt(Context& context);
// How many distinct arrays one pass of an expression samples on the
// context: the fragment shader's texture units (GL_MAX_TEXTURE_IMAGE_UNITS).
int exprPassInputs(Context& context);

}  // namespace gpgpu
