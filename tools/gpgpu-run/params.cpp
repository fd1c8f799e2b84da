#include "tools/gpgpu-run/params.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "glsl/text.h"
#include "tools/gpgpu-run/fail.h"

using gpgpu::quoted;

namespace {

// A number as strtod reads it, the whole text and nothing else (no blanks),
// finite and within float32's range; refused naming `given`.
float floatOf(const std::string& text, const std::string& given) {
  char* end = nullptr;
  errno = 0;
  double value = text.empty() || std::isspace(static_cast<unsigned char>(text[0]))
                     ? NAN
                     : std::strtod(text.c_str(), &end);
  if (std::isnan(value) || *end) {
    fail(given + ": " + quoted(text, SHOWN) + " is not a number");
  }
  if (std::isinf(value) || std::fabs(value) > FLT_MAX) {
    fail(given + ": " + quoted(text, SHOWN) + " is beyond float32's range");
  }
  return float(value);
}

int intOf(const std::string& text, const std::string& given) {
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end || errno ||
      value < INT_MIN || value > INT_MAX) {
    fail(given + ": " + quoted(text, SHOWN) + " is not a whole number in int's range");
  }
  return int(value);
}

// NAME=V1[,V2...] split at the first '=' and at each comma after it.
std::vector<std::string> split(const std::string& text, const std::string& given,
                               std::string& name) {
  std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    fail(given + " is not NAME=VALUE");
  }
  name = text.substr(0, equals);
  std::vector<std::string> values;
  std::size_t start = equals + 1;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    values.push_back(text.substr(start, comma - start));
  }
  values.push_back(text.substr(start));
  return values;
}

Param floatParam(const std::string& text) {
  Param param{"--param " + quoted(text, SHOWN), {}, gpgpu::Value(0.0f)};
  std::vector<std::string> parts = split(text, param.given, param.declared.name);
  if (parts.size() > 4) {
    fail(param.given + " has " + std::to_string(parts.size()) +
         " values; a parameter takes 1 to 4 (a float, vec2, vec3 or vec4)");
  }
  float v[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); i++) v[i] = floatOf(parts[i], param.given);
  constexpr gpgpu::ParamType TYPES[] = {gpgpu::ParamType::FLOAT, gpgpu::ParamType::VEC2,
                                        gpgpu::ParamType::VEC3, gpgpu::ParamType::VEC4};
  param.declared.type = TYPES[parts.size() - 1];
  param.value = parts.size() == 1   ? gpgpu::Value(v[0])
                : parts.size() == 2 ? gpgpu::Value(v[0], v[1])
                : parts.size() == 3 ? gpgpu::Value(v[0], v[1], v[2])
                                    : gpgpu::Value(v[0], v[1], v[2], v[3]);
  return param;
}

Param intParam(const std::string& text) {
  Param param{"--param-int " + quoted(text, SHOWN), {}, gpgpu::Value(0)};
  std::vector<std::string> parts = split(text, param.given, param.declared.name);
  if (parts.size() != 1)
    fail(param.given + " has " + std::to_string(parts.size()) +
         " values; an int parameter takes one");
  param.declared.type = gpgpu::ParamType::INT;
  param.value = gpgpu::Value(intOf(parts[0], param.given));
  return param;
}

}  // namespace

std::vector<Param> parseParams(const Options& options) {
  std::vector<Param> params;
  for (const std::string& text : options.params) params.push_back(floatParam(text));
  for (const std::string& text : options.paramInts) params.push_back(intParam(text));
  return params;
}
