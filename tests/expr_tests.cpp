// Expressions of arrays computed in one pass, against the same arithmetic
// done on the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gpgpu.h"
#include "tests/gl_support.h"

namespace {

using gpgpu::Element;
using gpgpu::Expr;
using gpgpu::ExprOp;

// Builds a ramp that starts again every 97 elements, so the values stay between from and from + 96
// * step however large n is. With n = 120, element 97 equals element 0.
std::vector<float> values(std::size_t n, float from, float step) {
  std::vector<float> v;
  for (std::size_t i = 0; i < n; i++) v.push_back(from + step * float(i % 97));
  return v;
}

// Sizes the buffer from the array's own grid, so callers need not know the count. The buffer holds
// floats, so it suits float32 arrays; the uint8 tests below read into unsigned char buffers
// instead.
std::vector<float> readBack(gpgpu::Array& a) {
  std::vector<float> out(a.grid().values);
  a.readValues(out.data());
  return out;
}

// Each operation of one and two operands on an (H, W, 4) float32 array,
// against the host's float arithmetic with NumPy's meaning.
TEST(Expressions, OperationsMatchTheHost) {
  gpgpu::Context context(contextKind);
  const std::vector<std::size_t> shape{6, 5, 4};
  // xs runs from -3.2 to about 3.52 and so covers both signs, while ys runs from 0.3 to about
  // 10.86. Keeping ys above zero matters: it is the divisor of the remainder case and the base of
  // the power case.
  std::vector<float> xs = values(120, -3.2f, 0.07f), ys = values(120, 0.3f, 0.11f);
  // An exact zero reaches the middle branch of sign and the false side of a > 0 in where.
  xs[7] = 0.0f;
  xs[9] = -2.5f;  // rint: ties to even
  xs[11] = 2.5f;
  gpgpu::Array x(&context, "x", shape, xs), y(&context, "y", shape, ys);
  gpgpu::Array out(&context, "out", shape);
  // Pairs an expression builder with the same formula in host doubles. A tolerance of 0 demands
  // the exact value, which suits results that are chosen or whole rather than computed with
  // rounding. The remainder takes the divisor's sign: -3.2 % 0.3 is -3.2 + 11 * 0.3, about 0.1.
  struct Case {
    const char* name;
    std::function<Expr(Expr, Expr)> expr;
    std::function<double(double, double)> host;
    double tolerance;
  } cases[] = {
      {"add", [](Expr a, Expr b) { return a + b; }, [](double a, double b) { return a + b; }, 1e-6},
      {"mixed", [](Expr a, Expr b) { return a * b + a * 0.5 - b / 2; },
       [](double a, double b) { return a * b + a * 0.5 - b / 2; }, 1e-5},
      {"remainder", [](Expr a, Expr b) { return a % b; },
       [](double a, double b) { return a - b * std::floor(a / b); }, 1e-5},
      {"power", [](Expr a, Expr b) { return gpgpu::pow(b, a); },
       [](double a, double b) { return std::pow(b, a); }, 1e-4},
      {"negative power base", [](Expr a, Expr) { return gpgpu::pow(a, 3); },
       [](double a, double) { return a * a * a; }, 1e-4},
      {"less", [](Expr a, Expr b) { return a < b; },
       [](double a, double b) { return a < b ? 1.0 : 0.0; }, 0},
      {"sign", [](Expr a, Expr) { return ufunc(ExprOp::SIGN, a); },
       [](double a, double) { return a > 0   ? 1.0
                                     : a < 0 ? -1.0
                                             : 0.0; }, 0},
      {"rint", [](Expr a, Expr) { return ufunc(ExprOp::RINT, a * 1.0); },
       [](double a, double) { return std::nearbyint(a); }, 0},
      {"sinh", [](Expr a, Expr) { return ufunc(ExprOp::SINH, a); },
       [](double a, double) { return std::sinh(a); }, 1e-5},
      {"where", [](Expr a, Expr b) { return gpgpu::where(a > 0, a, b); },
       [](double a, double b) { return a > 0 ? a : b; }, 0},
      {"clip", [](Expr a, Expr) { return gpgpu::clip(a, -1, 0.5); },
       [](double a, double) { return std::min(std::max(a, -1.0), 0.5); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gpgpu::evaluate(c.expr(x, y), out);
    std::vector<float> got = readBack(out);
    for (std::size_t i = 0; i < got.size(); i++) {
      double want = c.host(xs[i], ys[i]);
      // The tolerance is absolute for results up to 1 in size and relative above that: at 1e-4, a
      // wanted 200 may be off by 0.02.
      ASSERT_NEAR(got[i], want, c.tolerance * std::max(1.0, std::fabs(want))) << i;
    }
  }
}

// A uint8 array takes part as its values 0..255; astype(uint8) rounds and
// clamps; uint8 with uint8 wraps as NumPy's does.
TEST(Expressions, BytesTakePartAsWholeNumbers) {
  gpgpu::Context context(contextKind);
  std::vector<unsigned char> bytes{0, 1, 100, 200, 255, 128, 7, 250};
  gpgpu::Array b(&context, "b", {8}, Element::UINT8, bytes.data());
  gpgpu::Array f(&context, "f", {8});
  gpgpu::evaluate(Expr(b) * 0.5, f);
  std::vector<float> half = readBack(f);
  // Halving a whole number up to 255 is exact in float32 (255 gives 127.5), so equality is asked
  // for and not nearness.
  for (std::size_t i = 0; i < bytes.size(); i++) EXPECT_EQ(half[i], bytes[i] * 0.5f);
  Expr sum = Expr(b) + b;
  EXPECT_EQ(sum.element(), Element::UINT8);
  gpgpu::Array wrapped(&context, "w", {8}, Element::UINT8);
  gpgpu::evaluate(sum, wrapped);
  std::vector<unsigned char> got(8);
  wrapped.readValues(got.data());
  // The host multiplies as int and then keeps the low eight bits: 200 gives 400, stored as 144,
  // and 128 gives 0.
  for (std::size_t i = 0; i < bytes.size(); i++) EXPECT_EQ(got[i], (unsigned char)(bytes[i] * 2));
  // The float scalars take the arithmetic out of uint8 before the cast, so nothing wraps on the
  // way: 128 gives 172, 200 gives 280 and is clamped to 255, and 1 gives -18.5 and is clamped to
  // 0.
  gpgpu::evaluate(gpgpu::astype(Expr(b) * 1.5 - 20, Element::UINT8), wrapped);
  wrapped.readValues(got.data());
  for (std::size_t i = 0; i < bytes.size(); i++) {
    double want = std::min(255.0, std::max(0.0, std::nearbyint(bytes[i] * 1.5 - 20)));
    EXPECT_EQ(got[i], want) << i;
  }
}

// Checks that slices, channel picks and stacks address the right source values, by working out the
// flat index of each in the host's copy.
TEST(Expressions, SlicesChannelsAndStacks) {
  gpgpu::Context context(contextKind);
  const std::size_t h = 9, w = 7;
  std::vector<float> xs = values(h * w * 4, -1.0f, 0.03f);
  gpgpu::Array x(&context, "x", {h, w, 4}, xs);
  // The bounds are start, stop and step with the stop left out: rows 2 to 5 and columns 1 to 3,
  // hence the 4 by 3 result.
  Expr part = gpgpu::slice(x, {2, 6, 1}, {1, 4, 1});
  // The one-channel factor, channel 3, is spread over the three channels of the other, which gives
  // (4, 3, 3).
  Expr rgb = gpgpu::channels(part, 0, 3, false) * gpgpu::channels(part, 3, 1, true);
  ASSERT_EQ(rgb.shape(), (std::vector<std::size_t>{4, 3, 3}));
  gpgpu::Array out(&context, "out", {4, 3, 3});
  gpgpu::evaluate(rgb, out);
  std::vector<float> got = readBack(out);
  for (std::size_t r = 0; r < 4; r++)
    for (std::size_t c = 0; c < 3; c++)
      for (std::size_t k = 0; k < 3; k++) {
        // Undoes the slice by adding its starts back before flattening with the full width. For r
        // = 1, c = 2 this is (3 * 7 + 3) * 4 = 96, so got[15 + k] is compared with xs[96 + k] *
        // xs[99].
        std::size_t at = ((r + 2) * w + c + 1) * 4;
        EXPECT_FLOAT_EQ(got[(r * 3 + c) * 3 + k], xs[at + k] * xs[at + 3]);
      }
  // Channel 2 goes before channel 0, so a stack that kept the source order, or swapped its parts,
  // would fail below.
  Expr s = gpgpu::stack({gpgpu::channels(x, 2, 1, true), gpgpu::channels(x, 0, 1, true)});
  gpgpu::Array two(&context, "two", {h, w, 2});
  gpgpu::evaluate(s, two);
  got = readBack(two);
  for (std::size_t i = 0; i < h * w; i++) {
    EXPECT_EQ(got[2 * i], xs[4 * i + 2]);
    EXPECT_EQ(got[2 * i + 1], xs[4 * i]);
  }
}

TEST(Expressions, ShapesOutsideTheTexelModelAreRefusedWithOneSentence) {
  gpgpu::Context context(contextKind);
  gpgpu::Array a(&context, "a", {4, 5, 3}), b(&context, "b", {5, 4});
  try {
    (void)(Expr(a) + b);
    // Reached when the addition did not throw; FAIL returns from the test, so the later checks do
    // not run.
    FAIL() << "no refusal";
  } catch (const gpgpu::Error& e) {
    EXPECT_EQ(e.kind(), gpgpu::ErrorKind::MISUSE);
    // The whole sentence is compared, so a change to the wording or to how shapes are printed must
    // be made here too.
    EXPECT_EQ(std::string(e.what()),
              "shapes (4, 5, 3) and (5, 4) do not broadcast in an expression, which takes "
              "scalars, a (C,) channel vector with (H, W, C) or (H, W, 1), and (H, W) or "
              "(H, W, 1) with (H, W, C)");
  }
  // NumPy lines shapes up from the last axis and would refuse (4, 5, 3) with (4, 5). Here a
  // two-axis array stands for (H, W) and is spread over the channels.
  gpgpu::Array grey(&context, "g", {4, 5});
  EXPECT_EQ((Expr(a) + grey).shape(), a.shape());
  EXPECT_EQ((Expr(a) + Expr::channelVector({1, 2, 3})).shape(), a.shape());
}

// One program for a loop of new values (scalars are parameters), one pass
// an evaluation, and an out the expression reads written without reading
// its own texture.
TEST(Expressions, OneProgramOnePassAndInPlace) {
  gpgpu::Context context(contextKind);
  std::vector<float> us = values(64, 0.0f, 0.0f), vs = values(64, 1.0f, 0.0f);
  gpgpu::Array u(&context, "u", {64}, us), v(&context, "v", {64}, vs);
  // Both counters are read after the arrays are made and compared as differences, so work done
  // before the loop does not count.
  int before = gpgpu::exprProgramsBuilt(context);
  unsigned long draws = context.gl().draws;
  // Each turn builds a new expression of the same form with another scalar, from 0.05 to 0.0599,
  // and writes to the array it reads. A scalar baked into the shader text would build 100
  // programs.
  for (int i = 0; i < 100; i++) gpgpu::evaluate(Expr(u) + (0.05 + i * 1e-4) * (Expr(v) - u), u);
  EXPECT_EQ(gpgpu::exprProgramsBuilt(context) - before, 1);
  EXPECT_EQ(context.gl().draws - draws, 100u);
  double host = 0;
  for (int i = 0; i < 100; i++) {
    float k = float(0.05 + i * 1e-4);
    // Rounds to float after each step, as float32 storage does between passes: 0.05 after the
    // first turn, about 0.0976 after the second. All 64 elements start alike, so one stands for
    // the rest.
    host = float(host + k * float(1.0 - host));
  }
  EXPECT_NEAR(readBack(u)[5], host, 1e-5);
}

// Reduces an expression without storing it first, to one number over all channels and then to one
// number a channel.
TEST(Expressions, ReductionsFuseTheMap) {
  gpgpu::Context context(contextKind);
  const std::size_t h = 33, w = 17;
  std::vector<float> xs = values(h * w * 2, -2.0f, 0.05f);
  gpgpu::Array x(&context, "x", {h, w, 2}, xs);
  gpgpu::Reducer reducer(context);
  Expr e = Expr(x) * x;
  double sum = 0, lane0 = 0, mx = -1e30;
  for (std::size_t i = 0; i < xs.size(); i++) {
    double sq = double(xs[i]) * xs[i];
    sum += sq;
    // The two channels are interleaved, so even indices are channel 0, whose mean is taken over h
    // * w values and not over xs.size().
    if (i % 2 == 0) lane0 += sq;
    mx = std::max(mx, sq);
  }
  gpgpu::Reduced whole = gpgpu::reduce(reducer, e, gpgpu::ExprReduce::SUM, false);
  ASSERT_EQ(whole.values.size(), 1u);
  EXPECT_NEAR(whole.values[0], sum, sum * 1e-5);
  EXPECT_EQ(whole.dtype, "float32");
  gpgpu::Reduced per = gpgpu::reduce(reducer, e, gpgpu::ExprReduce::MEAN, true);
  ASSERT_EQ(per.values.size(), 2u);
  EXPECT_NEAR(per.values[0], lane0 / double(h * w), 1e-5);
  EXPECT_FLOAT_EQ(float(gpgpu::reduce(reducer, e, gpgpu::ExprReduce::MAX, false).values[0]),
                  float(mx));
}

// An expression of more distinct arrays than a pass samples is split into
// passes of at most that many, each cut stored in float32 (uint8 for a
// uint8 part): a sum of L + k arrays takes 1 + ceil(k / (L - 1)) passes and
// gives the host's sum (uint8 wrapped, exactly; float32 within the rounding
// of a sum of that many, whose order the shader compiler may change), and a
// reduction of it the host's too.
TEST(Expressions, MoreArraysThanAPassSamplesAreSplit) {
  gpgpu::Context context(contextKind);
  const int limit = gpgpu::exprPassInputs(context);
  // Stops the test early on a small limit; the pass count below divides by limit - 1.
  ASSERT_GE(limit, 4);
  const std::size_t n = 24;
  gpgpu::Reducer reducer(context);
  // One count that just fits, one that is over by a single array, and one that needs more than one
  // extra pass.
  for (int count : {limit, limit + 1, 2 * limit + 3}) {
    for (Element element : {Element::FLOAT32, Element::UINT8}) {
      SCOPED_TRACE(std::to_string(count) + (element == Element::UINT8 ? " uint8" : " float32"));
      // The arrays must stay alive until both the evaluation and the later reduction of sum are
      // done, so they are held here, outside the loop that makes them.
      std::vector<std::unique_ptr<gpgpu::Array>> arrays;
      std::vector<float> want(n, 0.0f);
      std::vector<double> magnitude(n, 0.0);
      // A placeholder: the first turn replaces it, so the scalar 0 never becomes part of the sum.
      Expr sum(0);
      for (int i = 0; i < count; i++) {
        std::vector<float> xs = values(n, float(i % 5) - 1.7f, 0.37f + 0.01f * float(i));
        std::vector<unsigned char> bytes(n);
        for (std::size_t j = 0; j < n; j++) {
          bytes[j] = (unsigned char)((j * 37 + std::size_t(i) * 11) % 256);
          if (element == Element::UINT8) xs[j] = bytes[j];
        }
        arrays.push_back(
            element == Element::UINT8
                ? std::make_unique<gpgpu::Array>(&context, "a", std::vector<std::size_t>{n},
                                                 element, bytes.data())
                : std::make_unique<gpgpu::Array>(&context, "a", std::vector<std::size_t>{n}, xs));
        sum = i ? sum + *arrays.back() : Expr(*arrays.back());
        for (std::size_t j = 0; j < n; j++) {
          want[j] = element == Element::UINT8 ? float((unsigned char)(want[j] + xs[j]))
                                              : (i ? want[j] + xs[j] : xs[j]);
          // Sums absolute values, because the rounding error of a sum grows with the size of its
          // terms and not with a total in which signs cancel.
          magnitude[j] += std::fabs(xs[j]);
        }
      }
      gpgpu::Array out(&context, "out", {n}, element);
      unsigned long draws = context.gl().draws;
      gpgpu::evaluate(sum, out);
      // Ceiling division in integers. A stored part takes one input of the pass that reads it, so
      // each extra pass makes room for only limit - 1 more arrays. With a limit of 16 and 35
      // arrays, (19 + 14) / 15 = 2 extra, three draws in all.
      int extra = count > limit ? (count - limit + limit - 2) / (limit - 1) : 0;
      EXPECT_EQ(context.gl().draws - draws, 1u + unsigned(extra));
      std::vector<float> got(n);
      if (element == Element::UINT8) {
        std::vector<unsigned char> bytes(n);
        out.readValues(bytes.data());
        for (std::size_t j = 0; j < n; j++) got[j] = bytes[j];
      } else {
        got = readBack(out);
      }
      bool bytes = element == Element::UINT8;
      double total = 0, bound = 0;
      for (std::size_t j = 0; j < n; j++) {
        // 6e-8 is just above 2^-24, the relative rounding error of one float32 addition, and is
        // allowed once for each array. The uint8 sums must match exactly.
        ASSERT_NEAR(got[j], want[j], bytes ? 0.0 : double(count) * 6e-8 * magnitude[j]) << j;
        total += want[j];
        bound += bytes ? 0.0 : double(count) * 6e-8 * magnitude[j];
      }
      gpgpu::Reduced reduced = gpgpu::reduce(reducer, sum, gpgpu::ExprReduce::SUM, false);
      EXPECT_EQ(reduced.dtype, bytes ? "uint64" : "float32");
      // The element bounds add up over the total, with a little more for the rounding of the
      // reduction itself. The uint8 total adds the wrapped bytes, at most 24 * 255, and is exact.
      EXPECT_NEAR(reduced.values[0], total, bytes ? 0.0 : bound + 1e-6 * std::fabs(total));
    }
  }
}

// A square root keeps NumPy's NaN of a negative with a select, which an
// argument that is never negative (x * x + y * y, an absolute value, a
// uint8) does without; the offset texel only where a slice reads one.
TEST(Expressions, BodiesHoldWhatTheirMeaningNeeds) {
  gpgpu::Context context(contextKind);
  // No values are given, since the test looks at the generated shader text and evaluates nothing.
  gpgpu::Array x(&context, "x", {4, 6}), y(&context, "y", {4, 6});
  gpgpu::Array b(&context, "b", {4, 6}, Element::UINT8);
  auto sqrt = [](const Expr& e) { return ufunc(ExprOp::SQRT, e); };
  struct Case {
    Expr expr;
    bool select;
  };
  std::vector<Case> cases{
      {sqrt(x), true},
      {sqrt(Expr(x) - y), true},
      {sqrt(Expr(x) * x + Expr(y) * y), false},
      {sqrt(gpgpu::abs(x)), false},
      {sqrt(b), false},
      {sqrt(Expr(x) * 2.0), true},
  };
  // Each shared node is looked at once: 2**40 paths, 41 nodes.
  Expr doubled = x, positive = gpgpu::abs(x);
  for (int i = 0; i < 40; i++) {
    doubled = doubled + doubled;
    positive = positive + positive;
  }
  // Adding x to itself says nothing of its sign, so the select stays; sums that start from an
  // absolute value cannot turn negative, and that must carry through all 40 additions.
  cases.push_back({sqrt(doubled), true});
  cases.push_back({sqrt(positive), false});
  for (const Case& c : cases) {
    std::string body = gpgpu::exprBody(c.expr);
    EXPECT_EQ(body.find("xp_sqrt") != std::string::npos, c.select) << body;
    EXPECT_EQ(body.find("gl_FragCoord"), std::string::npos) << body;
  }
  // The rows start at 1, so each output texel reads one from another place and the body needs its
  // own position.
  std::string shifted = gpgpu::exprBody(gpgpu::slice(x, {1, 4, 1}, {0, 6, 1}) + 1);
  EXPECT_NE(shifted.find("gl_FragCoord"), std::string::npos) << shifted;
}

}  // namespace
