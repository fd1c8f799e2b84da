#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The rules of a kernel call that need no GL: how many passes, which output
// feeds which input, what the GL's limits allow, what a new output is like.
// Every front end asks these before it makes anything, so the same mistake
// gets the same sentence (Error, MISUSE) from C++, Python, gpgpu-run and Dask.

namespace gpgpu {

enum class Element;  // gpu/format.h
enum class Edge;     // gpu/array.h
enum class GlApi;    // glsl/dialect.h

// A window's GL is the compatibility profile: refuses any other API asked
// for one (the others are headless).
void checkWindowApi(GlApi api);

// A run of `passes` passes numbered from firstPass: refuses fewer than one
// pass, and pass numbers past INT_MAX.
void checkPasses(int passes, int firstPass = 1);

// An iteration's feedback as asked for: (output name, input name) pairs.
using FeedbackPairs = std::vector<std::pair<std::string, std::string>>;
// What pairFeedback gives an output that feeds nothing back.
constexpr std::size_t NO_FEEDBACK = std::size_t(-1);

// For each of a kernel's `outputs`, the index in `inputs` of the input it
// feeds back into between passes, or NO_FEEDBACK. Refuses no pair at all (an
// iteration that feeds nothing back repeats one pass), a name that is not
// an output or not an input of the kernel, an output named twice, and two
// outputs into one input (each exchange would undo the one before).
std::vector<std::size_t> pairFeedback(const std::vector<std::string>& outputs,
                                      const std::vector<std::string>& inputs,
                                      const FeedbackPairs& pairs);

// An array as the rules below see it.
struct ArrayLike {
  std::string name;
  std::vector<std::size_t> shape;
  Element element;
  Edge edge;
};

// An output and the input it feeds back into exchange storage between
// passes: refuses them unless they are of one shape and element (swapArrays
// refuses the rest, edges included).
void checkFeedback(const ArrayLike& output, const ArrayLike& input);

// The limits of a GL context that bound a call, as plain numbers
// (GL_MAX_TEXTURE_SIZE; GL_MAX_TEXTURE_IMAGE_UNITS, the textures a fragment
// shader samples; GL_MAX_DRAW_BUFFERS).
struct GlLimits {
  int maxTextureSize = 0, textureUnits = 0, drawBuffers = 0;
};

// An input or output of a call with its texel grid's width and height.
struct Texels {
  std::string name;
  int width = 0, height = 0;
};

// The sentence for a kernel of more inputs than a pass samples, or "".
std::string inputCountProblem(std::size_t inputs, int textureUnits);

// Refuses a call these limits cannot hold: a side above the largest
// texture, more inputs than texture units, more outputs than draw buffers.
void checkLimits(const GlLimits& limits, const std::vector<Texels>& inputs,
                 const std::vector<Texels>& outputs);

// Refuses a pass whose output is on another texel grid than every input it
// reads without resampling (`inputs`), all of one grid: the output, not the
// inputs, is then the array of the wrong size. Inputs of several grids are
// left to checkInputGrid, one by one.
void checkOutputGrid(const std::vector<Texels>& inputs, const Texels& output);

// A new output a call makes for a kernel.
struct NewOutput {
  std::vector<std::size_t> shape;
  Element element;
  Edge edge;
  bool clear;  // whether it must start as zeros
};

// A new output: of the shape, element and edges of the input it feeds back
// into; else of `shape` where given (clamped edges) or of the first input;
// `element` where given, else the element of the input it is made like
// (the first input's with a given shape; float32 with no input). It starts
// as zeros unless the kernel writes every texel (Kernel::writesEveryTexel).
// Refuses a kernel with no input and no shape.
NewOutput newOutput(bool writesEveryTexel, const std::optional<ArrayLike>& fedInput,
                    const std::optional<std::vector<std::size_t>>& shape,
                    const std::optional<ArrayLike>& firstInput,
                    const std::optional<Element>& element);

}  // namespace gpgpu
