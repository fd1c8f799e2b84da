#include "tools/gpgpu-run/params.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "rules/error.h"
#include "rules/text.h"
#include "tools/gpgpu-run/fail.h"

using gpgpu::quoted;

namespace {

// A number as strtod reads it, the whole text and nothing else (no blanks).
// Whole numbers, fractions, NaN and infinity all read as Python's float()
// reads them; whether the parameter's type takes the number is the
// library's to say.
double numberOf(const std::string& text, const std::string& given) {
  char* end = nullptr;
  double value = 0;
  bool read = !text.empty() && !std::isspace(static_cast<unsigned char>(text[0]));
  if (read) value = std::strtod(text.c_str(), &end);
  if (!read || *end) fail(given + ": " + quoted(text, SHOWN) + " is not a number");
  return value;
}

// A decimal number too large for a double (strtod's HUGE_VAL with ERANGE,
// as "1e400"), as the whole number's digits, which is how the library takes
// a number no double holds; empty for any other text.
std::string wholeDigits(const std::string& text) {
  errno = 0;
  double value = std::strtod(text.c_str(), nullptr);
  if (errno != ERANGE || !std::isinf(value)) return "";
  std::string sign = text[0] == '-' ? "-" : "", mantissa;
  std::size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  long point = -1;
  for (; at < text.size() && (std::isdigit((unsigned char)text[at]) || text[at] == '.'); at++) {
    if (text[at] == '.') point = long(mantissa.size());
    else mantissa += text[at];
  }
  if (point < 0) point = long(mantissa.size());
  long exponent = at < text.size() ? std::strtol(text.c_str() + at + 1, nullptr, 10) : 0;
  long digits = point + exponent;  // the whole number's digits, beyond 308
  mantissa.resize(std::size_t(digits), '0');
  return sign + mantissa;
}

// NAME=V1[,V2...] split at the first '=' and at each comma after it, each
// piece read as a number, with the digits of any number too large for a
// double in `wholes`.
std::vector<double> split(const std::string& text, const std::string& given, std::string& name,
                          std::vector<std::string>& wholes) {
  std::size_t equals = text.find('=');
  if (equals == std::string::npos) fail(given + " is not NAME=VALUE");
  name = text.substr(0, equals);
  std::vector<double> numbers;
  std::size_t start = equals + 1;
  auto add = [&](const std::string& piece) {
    numbers.push_back(numberOf(piece, given));
    wholes.push_back(wholeDigits(piece));
  };
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    add(text.substr(start, comma - start));
  }
  add(text.substr(start));
  return numbers;
}

// The parameter of `text` as --param (integral false: one number is a
// float) or --param-int gives it, its type and value from the library.
Param param(const std::string& option, const std::string& text, bool integral) {
  Param param{option + " " + quoted(text, SHOWN), {}, gpgpu::Value(0)};
  std::vector<std::string> wholes;
  std::vector<double> numbers = split(text, param.given, param.declared.name, wholes);
  try {
    param.declared.type = integral ? gpgpu::ParamType::INT
                                   : gpgpu::paramTypeOf(param.declared.name, numbers.size(), false);
    param.value = gpgpu::parameterValue(param.declared, numbers, wholes);
  } catch (const gpgpu::Error& refused) {
    fail(param.given + ": " + refused.what());
  }
  return param;
}

}  // namespace

std::vector<Param> parseParams(const Options& options) {
  std::vector<Param> params;
  for (const std::string& text : options.params) params.push_back(param("--param", text, false));
  for (const std::string& text : options.paramInts) {
    params.push_back(param("--param-int", text, true));
  }
  return params;
}
