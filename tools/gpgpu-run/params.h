#pragma once

#include <string>
#include <vector>

#include "rules/params.h"
#include "tools/gpgpu-run/options.h"

// A uniform the command line declares and sets.
struct Param {
  std::string given;  // as on the command line, for messages
  gpgpu::Parameter declared;
  gpgpu::Value value;
};

// --param NAME=V (a float), NAME=V1,V2[,V3[,V4]] (a vec2, vec3 or vec4) and
// --param-int NAME=N (an int), in the order given. Refuses (status 2) a
// value that is no number at all here, and with the library's sentence
// (gpgpu::paramTypeOf, gpgpu::parameterValue) a count, an int or a float
// its type cannot take, so that the command line and Python say the same of
// one mistake; the names are checked with the arrays' (see checkInputs).
std::vector<Param> parseParams(const Options& options);
