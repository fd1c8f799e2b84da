#pragma once

#include <cstdint>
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
// output NAME, out_NAME for a named output. With `stateOutputs` an output
// may have an input's name (once): it is that input's next value (see
// KernelOptions::stateOutputs). Makes no GL call.
void checkKernelNames(const std::vector<std::string>& inputs,
                      const std::vector<Parameter>& parameters,
                      const std::vector<std::string>& outputs, bool stateOutputs = false);

// The loop steps a texel of a kernel takes (with its prelude) in the loops
// whose turns its text tells: for (int i = A; i < B; i += S) with A, B and S
// literals, consts or macros of them (any of < <= > >= !=, steps of ++
// -- += -= *= /=), nested loops multiplied, sequential ones added, the
// longer branch of an if. Each turn of a loop counts and each end of one
// but the last, as llvmpipe spends its loop cap. A loop of unknown turns
// counts none of the loops inside it. Makes no GL call.
struct LoopSteps {
  std::uint64_t steps = 0;  // saturates past 2^20
  bool literal = false;     // whether any loop's turns were known
};
LoopSteps literalLoopSteps(std::string_view body, std::string_view prelude);

// Why a kernel whose loops take `loops` cannot run whole on a GL that ends
// a pass's loops after `cap` steps (0 or less: no cap), or an empty text.
std::string loopCapProblem(const LoopSteps& loops, int cap);

// Why a kernel body (with its prelude, which may write the outputs in a
// function the body calls) cannot give a result, or an empty text: it is
// empty, it never writes gl_FragColor, gl_FragData or an out_NAME outside
// comments, it writes gl_FragData[i] with a literal i past its `outputs`
// (at least one), or it has a loop that never ends in plain sight, which no
// driver bounds: a for or while loop whose condition is empty or folds to
// true from literals (true, 1 > 0, !false, consts of them), or a for loop
// whose step leaves its counter where it is (i += 0, i *= 1) or, with
// literal bounds, takes it away from its bound (i < 10; i--).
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
