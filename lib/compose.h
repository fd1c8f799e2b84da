#pragma once

// How a kernel's fragment shader is put together from its names, prelude and
// body, shared by gpu/compose.cpp and the kernel object; not installed.

#include <string>
#include <vector>

#include "kernel.h"

namespace gpgpu {

// The uniform array saying which outputs are float16.
inline constexpr const char* HALF_OUTPUTS = "gpgpuHalf";

// How main starts: every output zeroed, so a texel the body leaves unwritten
// (an untaken branch, a loop cut short) reads 0 and not whatever the
// renderer had in its registers. gl_FragColor and gl_FragData cannot both
// be written in one shader, so it is one or the other.
enum class Start { COLOR, DATA, NONE };

struct Composition {
  const std::vector<std::string>& names;
  const std::string& prelude;
  const std::string& body;
  const std::vector<Parameter>* parameters;  // null: the plain frame, with no extras
  const std::vector<std::string>* outputs;
  Start start;
  int drawBuffers;
  GlApi api;
  bool roundHalf = false;  // the outputs may be float16: round them after the body
  int glsl = 0;            // the GLSL version chosen (KernelOptions::glsl); 0: the API's own
};

// A float16 output holds NumPy's astype(np.float16) of what the body wrote:

// The fragment shader of `c`.
std::string compose(const Composition& c);

// `error`, a build failure of compose(c), with the section its log names.
Error located(const GlEntries& gl, Error error, const Composition& c);

// What refuses a body or prelude holding a NUL byte; empty when neither does.
std::string findNul(const std::string& body, const std::string& prelude);

}  // namespace gpgpu
