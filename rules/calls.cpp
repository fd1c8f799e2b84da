/*
 * Tests the plain values of a kernel call and throws at the first rule broken, so the order of
 * tests inside a check decides which sentence a call with several mistakes gets. The functions
 * keep no state between calls, and the checks return quietly when their rule holds. Feedback is
 * matched by name in pairFeedback, which hands back indices; shapes and elements of a pair are
 * compared separately in checkFeedback. inputCountProblem returns its sentence instead of throwing
 * it, and checkLimits throws it.
 */
#include "rules/calls.h"

#include <climits>

#include "rules/dialect.h"
#include "rules/error.h"
#include "rules/format.h"
#include "rules/grid.h"
#include "rules/text.h"

namespace gpgpu {

namespace {

// Never returns, which the checks rely on: the code after a refusal uses indices and optionals
// without testing them again.
[[noreturn]] void refuse(const std::string& sentence) { throw Error(ErrorKind::MISUSE, sentence); }

// How much of a name a sentence quotes.
constexpr std::size_t SHOWN = 200;

std::string q(const std::string& name) { return quoted(name, SHOWN); }

// "'a', 'b'", or "none" for no names.
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + q(name);
  return text.empty() ? "none" : text;
}

// The first match counts if a name is repeated. NO_FEEDBACK doubles as "not found", being a value
// no real index reaches.
std::size_t indexOf(const std::vector<std::string>& names, const std::string& name) {
  for (std::size_t i = 0; i < names.size(); i++) {
    if (names[i] == name) return i;
  }
  return NO_FEEDBACK;
}

}  // namespace

void checkWindowApi(GlApi api) {
  if (api != GlApi::COMPAT) {
    refuse(std::string("the window's GL is ") + glApiTitle(GlApi::COMPAT) + "; a context of " +
           glApiTitle(api) + " is headless");
  }
}

void checkPasses(int passes, int firstPass) {
  if (passes < 1) refuse("an iteration runs at least one pass, not " + std::to_string(passes));
  // The last pass is firstPass + passes - 1, a sum that could overflow int, so the room left is
  // compared instead. The test above keeps passes - 1 from being negative, so this subtraction
  // cannot overflow either. With 3 passes, a firstPass of INT_MAX - 2 is still accepted.
  if (firstPass > INT_MAX - (passes - 1)) {
    refuse("passes " + std::to_string(firstPass) + " to " + std::to_string(firstPass) + " + " +
           std::to_string(passes - 1) + " go past the largest pass number, " +
           std::to_string(INT_MAX));
  }
}

std::vector<std::size_t> pairFeedback(const std::vector<std::string>& outputs,
                                      const std::vector<std::string>& inputs,
                                      const FeedbackPairs& pairs) {
  if (pairs.empty()) refuse("an iteration feeds at least one output back into an input");
  // One slot per output, holding an input's index: outputs a, b and inputs x, y with the pair (b,
  // x) give {NO_FEEDBACK, 0}.
  std::vector<std::size_t> fed(outputs.size(), NO_FEEDBACK);
  for (const auto& [output, input] : pairs) {
    std::size_t o = indexOf(outputs, output), i = indexOf(inputs, input);
    // Both names are settled before `fed` is indexed or searched with them.
    if (o == NO_FEEDBACK) {
      refuse(q(output) + " is not an output of the kernel (its outputs: " + listed(outputs) + ")");
    }
    if (i == NO_FEEDBACK) {
      refuse(q(input) + " is not an input of the kernel (its inputs: " + listed(inputs) + ")");
    }
    if (fed[o] != NO_FEEDBACK) refuse("the output " + q(output) + " already feeds an input");
    // This output's own slot is still NO_FEEDBACK and i is a real index, so a match is always
    // another output.
    for (std::size_t other = 0; other < outputs.size(); other++) {
      if (fed[other] == i) {
        // Puts the two names in the kernel's order, whatever the order of the pairs: (b, x) then
        // (a, x) still reads "a and b".
        const bool first = other < o;
        refuse("the kernel's outputs " + q(outputs[first ? other : o]) + " and " +
               q(outputs[first ? o : other]) +
               " both feed back into one array; each output feeds a different one");
      }
    }
    fed[o] = i;
  }
  return fed;
}

void checkFeedback(const ArrayLike& output, const ArrayLike& input) {
  // Whole shapes are compared, not element counts: {4, 4} and {16} are refused.
  if (input.shape != output.shape) {
    refuse("the input " + q(input.name) + " has the shape " + shapeText(input.shape) +
           " and the output " + q(output.name) + " " + shapeText(output.shape) +
           "; a pass's output can only feed an input of its own shape");
  }
  if (input.element != output.element) {
    refuse("the input " + q(input.name) + " holds " + elementName(input.element) +
           " and the output " + q(output.name) + " " + elementName(output.element) +
           "; a pass's output can only feed an input of its own element type");
  }
}

void checkOutputGrid(const std::vector<Texels>& inputs, const Texels& output) {
  if (inputs.empty()) return;
  for (const Texels& input : inputs) {
    // One input on the output's grid is enough to accept. Past the loop, all inputs share the
    // first one's grid and the output differs from it, so the sentence can quote inputs[0] for
    // them all.
    if (input.width == output.width && input.height == output.height) return;
    // Inputs that disagree among themselves: each is checked on its own
    // against the output (checkInputGrid).
    if (input.width != inputs[0].width || input.height != inputs[0].height) return;
  }
  std::vector<std::string> names;
  for (const Texels& input : inputs) names.push_back(q(input.name));
  const bool one = inputs.size() == 1;
  auto size = [](const Texels& t) {
    return std::to_string(t.width) + "x" + std::to_string(t.height);
  };
  refuse("the output " + q(output.name) + " is on a " + size(output) + " texel grid and " +
         (one ? "its input " : "its inputs ") + wordList(names) + " on " + size(inputs[0]) +
         "; a pass writes outputs of its inputs' grid: give an output on " + size(inputs[0]) +
         ", or name " + wordList(names) + " for resampling to sample " + (one ? "it" : "them") +
         " over the output (nearest texel)");
}

std::string inputCountProblem(std::size_t inputs, int textureUnits) {
  if (inputs <= std::size_t(textureUnits)) return "";
  return "the kernel has " + std::to_string(inputs) +
         " inputs; a pass on this OpenGL samples at most " + std::to_string(textureUnits) +
         " arrays (GL_MAX_TEXTURE_IMAGE_UNITS)";
}

void checkLimits(const GlLimits& limits, const std::vector<Texels>& inputs,
                 const std::vector<Texels>& outputs) {
  auto checkSize = [&](const char* role, const Texels& array) {
    // A side equal to the limit passes. Width and height are tested separately, so a long, thin
    // grid is refused for its one long side.
    if (array.width > limits.maxTextureSize || array.height > limits.maxTextureSize) {
      refuse(std::string(role) + " " + q(array.name) + " is " + std::to_string(array.width) + "x" +
             std::to_string(array.height) + " texels; this OpenGL's GL_MAX_TEXTURE_SIZE is " +
             std::to_string(limits.maxTextureSize));
    }
  };
  for (const Texels& input : inputs) checkSize("input", input);
  for (const Texels& output : outputs) checkSize("output", output);
  std::string problem = inputCountProblem(inputs.size(), limits.textureUnits);
  if (!problem.empty()) refuse(problem);
  if (outputs.size() > std::size_t(limits.drawBuffers)) {
    refuse("the kernel has " + std::to_string(outputs.size()) + " outputs; this OpenGL draws " +
           std::to_string(limits.drawBuffers) + " at once (GL_MAX_DRAW_BUFFERS)");
  }
}

NewOutput newOutput(bool writesEveryTexel, const std::optional<ArrayLike>& fedInput,
                    const std::optional<std::vector<std::size_t>>& shape,
                    const std::optional<ArrayLike>& firstInput,
                    const std::optional<Element>& element) {
  // FLOAT32 stays only when there is neither an input nor an `element`.
  NewOutput made{{}, Element::FLOAT32, Edge{}, !writesEveryTexel};
  const std::optional<ArrayLike>& like = fedInput ? fedInput : firstInput;
  // A fed input overrules `shape`: fed from an array of {8}, the output is {8} even if {4} was
  // asked for.
  if (fedInput || !shape) {
    if (!like) refuse("the kernel reads no array, so a new output needs a shape");
    made.shape = like->shape;
    made.edge = like->edge;
  } else {
    made.shape = *shape;  // edges clamped: Edge{} is CLAMP
  }
  // Outside the branch above, so an output with a given shape still takes the first input's
  // element. An explicit `element` comes last and overrides either source.
  if (like) made.element = like->element;
  if (element) made.element = *element;
  return made;
}

}  // namespace gpgpu
