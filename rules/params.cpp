/*
 * Turns numbers that callers hold as doubles into the typed floats and ints a kernel takes,
 * refusing those the narrower type cannot hold. One table, TYPES, ties each type to its name and
 * serves lookups both ways. A parameter is checked in a fixed order: how many numbers there are,
 * then numbers no double holds, then the range of its type. Bulk float64 data goes through two
 * loops that differ in how they work out the index of a refused value. The refusals worded here
 * leave through misuse, which throws and never returns.
 */
#include "rules/params.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rules/error.h"
#include "rules/grid.h"
#include "rules/name_table.h"
#include "rules/text.h"

namespace gpgpu {
namespace {

// How much of a caller's name a message shows.
constexpr std::size_t NAME_SHOWN = 60;
// The order is relied on: paramTypeOf takes entry count - 1 for 2 to 4 numbers, so VEC2, VEC3 and
// VEC4 must stay at places 1, 2 and 3.
constexpr NameTable<ParamType, 5> TYPES{"a parameter type",
                                        {{{ParamType::FLOAT, "float"},
                                          {ParamType::VEC2, "vec2"},
                                          {ParamType::VEC3, "vec3"},
                                          {ParamType::VEC4, "vec4"},
                                          {ParamType::INT, "int"}}},
                                        NAME_SHOWN};

[[noreturn]] void misuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

// The shortest text that reads back as `x`, as Python prints a float.
std::string numberText(double x) {
  char text[40];
  // Seventeen significant digits bring every finite double back, so the loop ends with a faithful
  // text at the latest there. 0.1 stops at one digit. NaN equals nothing, itself included, so it
  // runs through all the turns and keeps the last text.
  for (int digits = 1; digits <= 17; digits++) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, nullptr) == x) break;
  }
  return text;
}

// A whole number's decimal digits as numberText would show its value: at
// most 17 significant digits, rounded, as 1e+400 or -1.2345e+310.
std::string wholeText(const std::string& digits) {
  bool negative = !digits.empty() && digits[0] == '-';
  std::string d = digits.substr(negative ? 1 : 0);
  // find_first_not_of gives npos where there are only zeros or no digits; the min turns that into
  // the whole length, so d ends empty and reads as "0".
  d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
  if (d.empty()) return "0";
  // The power of ten of the first digit, taken before digits are cut: 401 digits give 400.
  int exponent = int(d.size()) - 1;
  std::string kept = d.substr(0, 17);
  // The 18th digit alone decides the rounding, halves going away from zero.
  if (d.size() > 17 && d[17] >= '5') {
    int i = int(kept.size()) - 1;
    // The carry runs left over nines. If all 17 are nines, the digits become 1 and zeros and the
    // power grows by one: eighteen nines give 1e+18, not 9.99e+17.
    for (; i >= 0 && kept[i] == '9'; i--) kept[i] = '0';
    if (i < 0) {
      kept.insert(0, "1");
      kept.pop_back();
      exponent++;
    } else {
      kept[i]++;
    }
  }
  // The first digit is never zero here, as leading zeros are gone, so at least one digit is left.
  kept.erase(kept.find_last_not_of('0') + 1);
  std::string text = (negative ? "-" : "") + kept.substr(0, 1);
  if (kept.size() > 1) text += "." + kept.substr(1);
  char power[16];
  // A sign and at least two digits, the form %g gives an exponent, so both number texts look alike
  // in a message.
  std::snprintf(power, sizeof power, "e%+03d", exponent);
  return text + power;
}

}  // namespace

const char* typeName(ParamType type) { return TYPES.nameOf(type); }
std::vector<std::string> paramTypeNames() { return TYPES.names(); }
ParamType paramTypeNamed(const std::string& name) { return TYPES.named(name); }

int paramSize(ParamType type) {
  return type == ParamType::VEC2   ? 2
         : type == ParamType::VEC3 ? 3
         : type == ParamType::VEC4 ? 4
                                   : 1;
}

ParamType paramTypeOf(const std::string& name, std::size_t count, bool integral) {
  if (count == 1) return integral ? ParamType::INT : ParamType::FLOAT;
  // Two to four numbers are a vector of floats even when all of them are whole; `integral` matters
  // for a single number only.
  if (count >= 2 && count <= 4) return TYPES.entries[count - 1].value;
  misuse("the parameter " + quoted(name, NAME_SHOWN) + " is given " + std::to_string(count) +
         " numbers; a parameter takes 1 to 4 (an int or float, vec2, vec3 or vec4)");
}

Value parameterValue(const Parameter& p, const std::vector<double>& numbers) {
  return parameterValue(p, numbers, {});
}

Value parameterValue(const Parameter& p, const std::vector<double>& numbers,
                     const std::vector<std::string>& wholes) {
  std::string named = "the parameter " + quoted(p.name, NAME_SHOWN);
  std::string type = typeName(p.type);
  std::size_t size = std::size_t(paramSize(p.type));
  if (numbers.size() != size) {
    misuse(named + " is " + (p.type == ParamType::INT ? "an " : "a ") + type + " of " +
           std::to_string(size) + (size == 1 ? " number" : " numbers") + " and is given " +
           std::to_string(numbers.size()));
  }
  // A number no double holds is beyond every type's range.
  for (std::size_t i = 0; i < size && i < wholes.size(); i++) {
    // An empty entry means that numbers[i] holds the number itself. Any other entry is refused
    // before numbers[i] is looked at.
    if (wholes[i].empty()) continue;
    misuse(named + (p.type == ParamType::INT ? " is an int and" : "") + " is given " +
           wholeText(wholes[i]) +
           (p.type == ParamType::INT ? ", beyond int's range (-2147483648 to 2147483647)"
                                     : ", beyond float32's range"));
  }
  if (p.type == ParamType::INT) {
    double x = numbers[0];
    // Written as a negation so that NaN, which fails every comparison, is refused here. An
    // infinity equals its own floor and goes on to the range check.
    if (!(std::floor(x) == x)) {
      misuse(named + " is an int and is given " + numberText(x) + ", not a whole number");
    }
    // Both limits of int are exact as doubles, and the check must come before the cast, which is
    // undefined for a value outside them.
    if (x < double(INT_MIN) || x > double(INT_MAX)) {
      misuse(named + " is an int and is given " + numberText(x) +
             ", beyond int's range (-2147483648 to 2147483647)");
    }
    return Value(int(x));
  }
  float f[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < size; i++) {
    double x = numbers[i];
    // Stricter than float32Values: a finite number just above FLT_MAX is refused even where
    // rounding would bring it back to FLT_MAX.
    if (std::isfinite(x) && std::fabs(x) > double(FLT_MAX)) {
      misuse(named + " is given " + numberText(x) + ", beyond float32's range");
    }
    f[i] = float(x);
  }
  switch (p.type) {
    case ParamType::VEC2:
      return Value(f[0], f[1]);
    case ParamType::VEC3:
      return Value(f[0], f[1], f[2]);
    case ParamType::VEC4:
      return Value(f[0], f[1], f[2], f[3]);
    // Only FLOAT arrives here, since INT has returned above.
    default:
      return Value(f[0]);
  }
}

namespace {
// float64 rounds to an infinity in float32 at or past the midpoint between
// FLT_MAX and the next power of two, half of FLT_MAX's last step.
bool roundsToInfinity(double x) {
  // FLT_MAX is 2^128 - 2^104, so the sum is 2^128 - 2^103, exact in a double. The midpoint itself
  // rounds to the even neighbour, which is the infinity, hence >= and not >.
  return std::isfinite(x) && std::fabs(x) >= double(FLT_MAX) + 0x1p103;
}

[[noreturn]] void beyondFloat32(double x, const std::vector<std::size_t>& index) {
  misuse("the float64 data holds " + numberText(x) + " at " + shapeText(index) +
         ", beyond float32's range (an array holds float64 as float32)");
}
}  // namespace

namespace {
// The value at `i`: the data may come unaligned (a NumPy array out of a
// pickle, a view at an odd offset), so it is copied out, never dereferenced.
double valueAt(const void* values, std::size_t i) {
  double x;
  std::memcpy(&x, static_cast<const unsigned char*>(values) + i * sizeof x, sizeof x);
  return x;
}
}  // namespace

void float32Values(const void* values, float* out, const std::vector<std::size_t>& shape,
                   const std::vector<std::size_t>& first) {
  // An empty shape counts one value, and a side of 0 makes the loop do nothing.
  std::size_t count = 1;
  for (std::size_t side : shape) count *= side;
  for (std::size_t i = 0; i < count; i++) {
    double x = valueAt(values, i);
    // Checked before the value is stored, so when this throws, `out` already holds the values
    // before it.
    if (roundsToInfinity(x)) {
      std::vector<std::size_t> index(shape.size());
      // Peels the index off from the last axis, which varies fastest in C order. Value 7 of shape
      // (2, 5) gives 7 % 5 = 2, then 1 % 2 = 1, so (1, 2); with `first` (10, 0) it is reported as
      // (11, 2).
      for (std::size_t k = shape.size(), rest = i; k-- > 0; rest /= shape[k]) {
        index[k] = rest % shape[k] + (k < first.size() ? first[k] : 0);
      }
      beyondFloat32(x, index);
    }
    out[i] = float(x);
  }
}

void float32Values(const void* values, float* out, std::size_t count,
                   const std::vector<std::size_t>& whole, std::size_t offset) {
  for (std::size_t i = 0; i < count; i++) {
    double x = valueAt(values, i);
    if (roundsToInfinity(x)) {
      std::vector<std::size_t> index(whole.size());
      // A piece may start in the middle of a row, so the place is counted in the whole array: with
      // `whole` (3, 4) and offset 4, value 2 of the piece is number 6, at (1, 2).
      for (std::size_t k = whole.size(), rest = offset + i; k-- > 0; rest /= whole[k]) {
        index[k] = rest % whole[k];
      }
      beyondFloat32(x, index);
    }
    out[i] = float(x);
  }
}

}  // namespace gpgpu
