#pragma once

// The library's kernel objects (gpgpu::Kernel, its options and places), the
// GL facts of a context and the generated shader text. Names nothing at
// global scope but VERTEX_SOURCE, so that <gpgpu/gpgpu.h> can include it;
// gpu/kernel.h adds the original API.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../gl/program.h"
#include "../rules/names.h"
#include "../rules/params.h"
#include "array.h"

// The vertex shader of every kernel: passes the quad's texture coordinate on
// as `location` and its vertex through unchanged.
extern const char* const VERTEX_SOURCE;

namespace gpgpu {

// Arrays for a kernel's inputs or outputs, in the order of their names.
using Arrays = std::vector<Array*>;

// What a kernel declares besides its inputs.
struct KernelOptions {
  std::string prelude;                // GLSL after the declarations
  std::vector<Parameter> parameters;  // uniforms set by each run
  std::vector<std::string> outputs;   // names: the body writes out_NAME, gl_FragData[i]
  // Inputs a pass samples over its outputs at the nearest texel whatever
  // their grid; any other input must have the outputs' grid.
  std::vector<std::string> resample;
  // The frame of a kernel site: every input's declarations and the prelude,
  // nothing else (no parameters, built-ins or output names), inputs of any
  // grid, and names left to the caller, as the original toolkit had them.
  bool plainFrame = false;
  // A state kernel: an output may take the name of an input, and is then
  // that input's next value (iterate feeds output NAME back into input NAME).
  // The body reads the state as NAME and writes it as out_NAME; such an
  // output declares nothing of its own (NAMEScale is the input's).
  bool stateOutputs = false;
  // The GLSL the body and prelude are written in on the compatibility
  // profile: "" for GLSL 1.10 (no integer or bit operations, round, switch
  // or textureSize), a newer version the context offers ("1.30" ...
  // "4.60"), or "newest", the context's own (glslChosen refuses any other,
  // any on the other APIs, and a version the context lacks). From 1.30 on
  // the text is mapped as for the core profile (texture2D is texture,
  // gl_FragColor the first output).
  std::string glsl = "";
};

// Where a call's passes stand in a larger computation, for a front end that
// splits one (a Dask chunk, a run in rounds): the pass number of its first
// pass, and the outputs' place in the whole array, so that passNumber and
// wholeTexel read as they would in one call on the whole array.
struct Place {
  int firstPass = 1;
  int x = 0, y = 0;                     // the outputs' first texel in the whole grid
  int wholeWidth = 0, wholeHeight = 0;  // the whole grid in texels; 0: the outputs'
};

// A kernel body built once into a program of its own, run into any
// destinations of one size. The body is the statements of a fragment
// shader's main: it reads its inputs by name at `location` and writes
// gl_FragColor, or with several outputs out_NAME (gl_FragData[i]).
//
// Declared for the body: each input and each named output NAME as
// `uniform sampler2D NAME;` and `uniform vec2 NAMEScale;` (one over the
// array's width and height: the step to the next texel; a body that samples
// an output is refused when run), each parameter as a uniform of its type,
// `uniform int passNumber;` (1 first, counting the passes of iterate),
// `vec2 wholeTexel` (the texel's column and row in the whole array, whole
// numbers) and `uniform vec2 wholeSize` (the whole array's width and height
// in texels); the prelude follows those declarations. `location` is the
// coordinate to sample the kernel's own arrays with; wholeTexel is the same
// texel's place in the whole array, which differs from the outputs' grid
// only when the call gives a Place. A texel the body discards is not
// written: it keeps the value it had before the pass (in iterate, the state
// before the pass). Every output starts each pass's main as zeros, so a
// texel the body runs through without assigning an output (an untaken
// branch, no discard) is written as 0. A one-dimensional output's padding
// is zeros after every pass. A float16 output stores what NumPy's
// astype(np.float16) makes of what the body wrote (nearest, ties to even;
// past 65504 infinity), whatever the driver's own conversion does, also
// after a `return;` in the body: the body runs as a function that main
// calls. GL's log numbers the prelude's lines and the body's from 1.
//
// A Kernel lives on the GL context of the Context it was made in. If that
// GL context is destroyed first, the kernel is dead: using it throws, and
// destroying it does nothing.
class Kernel {
 public:
  // Throws Error: BUILD (with the source, GL's log and the line in the body
  // or prelude), MISSING_FEATURE when GL has no GLSL, or MISUSE before any
  // GL call for a name checkKernelNames refuses, a body bodyProblem or
  // fragColorProblem refuses,
  // a NUL byte in the text, or more outputs than GL_MAX_DRAW_BUFFERS; and
  // MISUSE for loops of literal bounds past the loop cap (loopCapProblem),
  // for which it measures the cap (loopCap) the first time.
  Kernel(Context& context, const std::string& body, std::vector<std::string> inputs,
         const std::string& prelude = "");
  Kernel(Context& context, const std::string& body, std::vector<std::string> inputs,
         KernelOptions options);
  ~Kernel();
  Kernel(Kernel&& other) noexcept;
  Kernel& operator=(Kernel&& other) noexcept;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // `inputs` gives the array of each input name, in the order the names were
  // given; an empty list (or a null entry) takes the array of that name in
  // the first output's context. `values` sets every declared parameter (a
  // run with new values builds nothing). Refused (Error, MISUSE): a program
  // that samples one of its outputs, a name with no array, more inputs than
  // GL has units, an input of another grid than the outputs' that is not
  // resampled (checkInputGrid); outputs of different sizes or formats, or
  // another number than the kernel names; a value for an undeclared name,
  // of the wrong type, or a declared parameter left out.

  // One pass into dest (or into several outputs at once).
  void run(Array& dest, const Arrays& inputs = {}, const Values& values = {},
           const Place& place = {});
  void run(const Arrays& outputs, const Arrays& inputs = {}, const Values& values = {},
           const Place& place = {});

  // A timed series: untimed passes first until their time settles (the
  // renderer compiles a program's code at its first draws: warmUp in
  // gpu/timing.h), then passes until at least 10 ms have gone by on a
  // steady clock finer than a microsecond, each drained with a finish. Returns the seconds per
  // pass. `series`, where given, times the pass it is handed in place of that clock and returns the
  // seconds per pass (a kernel site's series on the context's clock).
  using Series = std::function<double(const std::function<void()>& pass)>;
  double time(Array& dest, const Arrays& inputs = {}, const Values& values = {});
  double time(const Arrays& outputs, const Arrays& inputs = {}, const Values& values = {},
              const Series& series = {});

  // `passes` passes, each reading the one before: between passes each
  // output exchanges storage (swapArrays) with the array in the same place
  // of `feedback` (a null entry: that output feeds nothing back), so no pass
  // reads a texture it renders into. Afterwards each output holds the last
  // result and its feedback array the one before it. A texel a pass
  // discards keeps the state before that pass (the feedback array's, the
  // initial state for the first pass; an output that feeds nothing back
  // keeps its own): for a kernel that may discard, each fed output takes a
  // copy of its feedback array before each pass. passNumber counts the
  // passes from place.firstPass. `afterPass` gets the count of each finished
  // pass, 1 first, and returns whether to go on: false ends the run after
  // that pass (a solver that has converged), the outputs holding it. When
  // `timed`, the passes are timed on a steady clock, after the untimed
  // warm-up draws of the first pass, leaving out afterPass; returns the seconds per pass run (0
  // when not timed).
  double iterate(const Arrays& outputs, const Arrays& feedback, int passes,
                 const Arrays& inputs = {}, const Values& values = {},
                 const std::function<bool(int)>& afterPass = {}, bool timed = false,
                 const Place& place = {});
  double iterate(Array& dest, Array& feedback, int passes, const Arrays& inputs = {},
                 const std::function<bool(int)>& afterPass = {}, bool timed = false);

  const std::string& source() const { return source_; }
  GLhandleARB program() const { return plainBuilt_.program.handle(); }
  const std::vector<std::string>& inputs() const { return names_; }
  const std::vector<Parameter>& parameters() const { return parameters_; }
  // The names the kernel was given for its outputs: empty for one unnamed output.
  const std::vector<std::string>& outputs() const { return outputNames_; }
  // Every output's name: the given ones, or DEFAULT_OUTPUT for one unnamed.
  std::vector<std::string> outputNames() const;
  // Whether the GL context it was built on still lives.
  bool alive() const;
  // Whether a pass writes every texel of its outputs: neither the body nor
  // the prelude can discard. Either text is taken to discard when it holds
  // the word `discard`, a `#` (a macro could paste the word together) or a
  // backslash (a line continuation could join it), comments counted too, so
  // this errs on the side of no. A new output for such a kernel need not
  // start as zeros.
  bool writesEveryTexel() const { return !discards_; }
  // Gives the program up without deleting it (a KernelSite keeps its
  // program to the end of the process).
  GLhandleARB releaseProgram() noexcept { return plainBuilt_.program.release(); }

 private:
  struct Slot {
    GLint sampler, scale;
  };
  GlState& gl() const;
  void forgetGlIfGone() noexcept;
  void bind(const Arrays& outputs, const Arrays& inputs);
  void setValues(const Values& values);
  void setPlace(const Arrays& outputs, const Place& place);
  void setPass(int pass);
  void checkOutputs(const Arrays& outputs);
  void target(const Arrays& outputs);
  void draw(const Arrays& outputs);
  // iterate's later passes: the program, uniforms and viewport of the
  // pass before stand, and only the textures the exchange moved are bound
  // again; `flush` false where the next pass's framebuffer change flushes.
  void rebindMoved();
  void drawAgain(const Arrays& outputs, bool flush);
  void quad(const Arrays& outputs, bool flush);  // the draw, the padding cleared

  std::weak_ptr<GlState> gl_;
  std::string source_;
  std::vector<std::string> names_;
  std::vector<Parameter> parameters_;
  std::vector<std::string> outputNames_;
  std::vector<std::string> resample_;
  bool plain_ = false;
  bool discards_ = true;
  int glsl_ = 0;  // glslChosen's number for the options' glsl
  // A program of the kernel with its uniforms' locations. Passes into
  // float32 and uint8 outputs draw with the first, which holds no float16
  // rounding (a branch on a uniform still costs llvmpipe the code behind
  // it); passes with a float16 output draw with the second, built at the
  // first of them.
  struct Built {
    Program program;
    std::vector<Slot> slots, outputSlots;
    std::vector<GLint> parameters;
    std::vector<GLint> halves;  // each output's "is float16" flag; -1 where unused
    GLint locationScale = -1, pass = -1, wholeOffset = -1, wholeSize = -1;
  };
  Built locate(Program program) const;
  // Chooses the program for a call into `outputs`, building it if need be.
  void choose(const Arrays& outputs);
  Built& built() { return halfActive_ ? *halfBuilt_ : plainBuilt_; }

  std::string body_, prelude_;  // kept for the float16 program
  int start_ = 0;               // how main starts, as the first program was built
  Built plainBuilt_;
  std::unique_ptr<Built> halfBuilt_;
  bool halfActive_ = false;
  std::unique_ptr<Framebuffer> drawTarget_;  // several outputs at once; made when first needed
  std::vector<GLuint> attached_;             // the textures drawTarget_ holds
  struct Bound {
    int unit;
    const Array* array;
    GLuint texture;  // what the unit holds
  };
  std::vector<Bound> bound_;  // the units bind() filled, for rebindMoved
};

// The most times a loop of a kernel body runs on the context's GL: some
// drivers end every loop after a fixed count (llvmpipe after 65535), with
// no error, so a longer loop gives a wrong number. Measured once per GL
// context with a loop of LOOP_PROBE passes; LOOP_PROBE itself means no cap
// was seen up to there.
constexpr int LOOP_PROBE = 1 << 20;
int loopCap(Context& context);

// What a user runs first on a new machine: the context's GL strings, the
// limits the toolkit works within (the loop cap measured), and the array
// formats it can render into. `text()` is the lines gpgpu-run --gl-info
// prints, "name: value" each.
struct GlInfo {
  std::string api, version, renderer, glslVersion;
  int maxTextureSize = 0, textureUnits = 0, drawBuffers = 0, loopCap = 0;
  std::vector<std::string> renderFormats;  // "float32", "float16"
  bool zeroEdges = true;                   // GL_CLAMP_TO_BORDER
  std::string text() const;
};
GlInfo glInfo(Context& context);

// The vertex shader of every kernel on `api`: VERTEX_SOURCE on the
// compatibility profile; on the newer APIs the quad's corners come from a
// vertex buffer and `location` runs from 0 to 1 over it all the same.
std::string vertexSource(GlApi api);

// The uniform declarations of arrays with these names, two lines each.
std::string uniformDeclarations(const std::vector<std::string>& names);

// The complete fragment shader of a kernel in the plain frame: the fixed
// varying line, the declarations, the prelude, then main around the body.
std::string kernelSource(const std::vector<std::string>& names, const std::string& prelude,
                         const std::string& body);

// Refuses a call of `kernel` whose arrays this context's GL cannot hold (a
// side above GL_MAX_TEXTURE_SIZE, more inputs than a pass samples, more
// outputs than draw buffers), by checkLimits, the rule gpgpu-run applies
// before it makes any array. Null inputs are left out.
void checkCallLimits(const GlState& gl, const Kernel& kernel, const Arrays& outputs,
                     const Arrays& inputs);

}  // namespace gpgpu
