#include "tools/gpgpu-run/params.h"

#include <cctype>
#include <cstdlib>

#include "glsl/error.h"
#include "glsl/text.h"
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

// NAME=V1[,V2...] split at the first '=' and at each comma after it, each
// piece read as a number.
std::vector<double> split(const std::string& text, const std::string& given, std::string& name) {
  std::size_t equals = text.find('=');
  if (equals == std::string::npos) fail(given + " is not NAME=VALUE");
  name = text.substr(0, equals);
  std::vector<double> numbers;
  std::size_t start = equals + 1;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    numbers.push_back(numberOf(text.substr(start, comma - start), given));
  }
  numbers.push_back(numberOf(text.substr(start), given));
  return numbers;
}

// The parameter of `text` as --param (integral false: one number is a
// float) or --param-int gives it, its type and value from the library.
Param param(const std::string& option, const std::string& text, bool integral) {
  Param param{option + " " + quoted(text, SHOWN), {}, gpgpu::Value(0)};
  std::vector<double> numbers = split(text, param.given, param.declared.name);
  try {
    param.declared.type = integral ? gpgpu::ParamType::INT
                                   : gpgpu::paramTypeOf(param.declared.name, numbers.size(), false);
    param.value = gpgpu::parameterValue(param.declared, numbers);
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
