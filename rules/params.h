#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace gpgpu {

// The types a kernel parameter can have.
enum class ParamType { FLOAT, VEC2, VEC3, VEC4, INT };

// "float", "vec2", "vec3", "vec4", "int".
const char* typeName(ParamType type);
// Every type's name, in the order above.
std::vector<std::string> paramTypeNames();
// The type of that name; throws Error (MISUSE) for any other.
ParamType paramTypeNamed(const std::string& name);
// How many numbers a value of the type holds: 1 to 4.
int paramSize(ParamType type);
// The type a value of `count` numbers takes where a caller declares none:
// one whole number is an int, one other number a float, 2 to 4 numbers a
// vector. Throws Error (MISUSE) naming `name` for any other count.
ParamType paramTypeOf(const std::string& name, std::size_t count, bool integral);

// A named parameter a kernel declares as a uniform and each run sets.
struct Parameter {
  std::string name;
  ParamType type;
};

// One parameter's value for a run: a float, an int, or 2 to 4 floats.
struct Value {
  ParamType type;
  float floats[4] = {0, 0, 0, 0};
  int integer = 0;

  Value(float x) : type(ParamType::FLOAT), floats{x} {}
  Value(double x) : Value(float(x)) {}
  Value(int x) : type(ParamType::INT), integer(x) {}
  Value(float x, float y) : type(ParamType::VEC2), floats{x, y} {}
  Value(float x, float y, float z) : type(ParamType::VEC3), floats{x, y, z} {}
  Value(float x, float y, float z, float w) : type(ParamType::VEC4), floats{x, y, z, w} {}
};

// Parameter values by name.
using Values = std::map<std::string, Value>;

// The value of `parameter` from numbers as a caller holds them (a front
// end's text, a Python number or sequence), checked: as many numbers as the
// type has; an int a whole number within int32; a float finite values
// within float32's range (a number float32 cannot hold would silently
// become infinite; NaN and infinity themselves pass as given). Throws Error
// (MISUSE) with a sentence naming the parameter.
Value parameterValue(const Parameter& parameter, const std::vector<double>& numbers);
// The same where a front end holds numbers that no double holds (a Python
// int beyond double's range): `wholes[i]`, where given and not empty, is
// number i as its decimal digits (a '-', then digits), and numbers[i] is
// not read. Every type refuses such a number as beyond its range, in the
// sentence it says for any number beyond it (1e+400 as 1e39 is).
Value parameterValue(const Parameter& parameter, const std::vector<double>& numbers,
                     const std::vector<std::string>& wholes);

// Float64 values (`values` holds doubles, aligned or not) as the float32 an array holds, which is
// how every front end takes float64 data: each rounded to nearest, NaN and infinities kept. Throws
// Error (MISUSE) for the first finite value that rounds to an infinity (at or past the midpoint
// between FLT_MAX and 2^128, as NumPy rounds), as for a parameter: the values are `shape`'s in C
// order, `first` (empty: the origin) is the index of values[0] in the whole array a block of it
// belongs to, and the sentence gives the value and its index in the whole array.
void float32Values(const void* values, float* out, const std::vector<std::size_t>& shape,
                   const std::vector<std::size_t>& first = {});
// The same for `count` values of an array of `whole` shape read in pieces:
// values[0] is its value number `offset` in C order.
void float32Values(const void* values, float* out, std::size_t count,
                   const std::vector<std::size_t>& whole, std::size_t offset);

}  // namespace gpgpu
