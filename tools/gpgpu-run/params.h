#pragma once

#include <string>
#include <vector>

#include "gpu/kernel.h"
#include "tools/gpgpu-run/options.h"

// A uniform the command line declares and sets.
struct Param {
  std::string given;  // as on the command line, for messages
  gpgpu::Parameter declared;
  gpgpu::Value value;
};

// --param NAME=V (a float), NAME=V1,V2[,V3[,V4]] (a vec2, vec3 or vec4) and
// --param-int NAME=N (an int), in the order given. Refuses (status 2) a
// value that is not such numbers, or a float beyond float32's range; the
// names are checked with the arrays' (see checkInputs).
std::vector<Param> parseParams(const Options& options);
