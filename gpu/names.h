#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "params.h"

namespace gpgpu {

// The name of the one output of a kernel that names none: what feedback,
// messages and every front end call it.
constexpr const char* DEFAULT_OUTPUT = "result";

// The names every kernel of the toolkit declares besides its arrays and
// parameters, none of which a caller may take: the texel's coordinate for
// sampling the kernel's own arrays, the pass number (1 first) and the
// texel's place in the whole array (see KernelOptions).
constexpr const char* LOCATION = "location";
constexpr const char* PASS_PARAMETER = "passNumber";
constexpr const char* WHOLE_TEXEL = "wholeTexel";
constexpr const char* WHOLE_SIZE = "wholeSize";

// Why `name` cannot be declared as a kernel's `what` ("input", "output",
// "parameter"), or an empty text: it must be a GLSL identifier of at most 200
// characters, not a reserved word of any GLSL version, without the gl_
// prefix or a double underscore, and none of the names the toolkit declares.
std::string nameProblem(std::string_view name, std::string_view what = "input");

// Throws Error (MISUSE) for the first name of a kernel that nameProblem
// refuses, that is given twice (in any of the three roles), or that clashes
// with a name the kernel declares for another: NAMEScale for an input or
// output NAME, out_NAME for a named output. Makes no GL call.
void checkKernelNames(const std::vector<std::string>& inputs,
                      const std::vector<Parameter>& parameters,
                      const std::vector<std::string>& outputs);

// Why a kernel body (with its prelude, which may write the outputs in a
// function the body calls) cannot give a result, or an empty text: it is
// empty, it never writes gl_FragColor, gl_FragData or an out_NAME outside
// comments, it writes gl_FragData[i] with a literal i past its `outputs`
// (at least one), or it has a for or while loop whose condition is empty or
// always true (true, 1), which no driver bounds.
std::string bodyProblem(std::string_view body, std::string_view prelude, std::size_t outputs,
                        const std::vector<std::string>& outputNames);

// Why a kernel of two or more named outputs cannot write gl_FragColor, or
// an empty text: its body or prelude names gl_FragColor outside comments.
// GL would give different numbers on each API (the compatibility profile
// writes it into every output, the newer dialects into the first only), and
// writing one value into every output on purpose is never what a kernel of
// several outputs means: each is written as out_NAME or gl_FragData[i].
std::string fragColorProblem(std::string_view body, std::string_view prelude,
                             const std::vector<std::string>& outputNames);

}  // namespace gpgpu
