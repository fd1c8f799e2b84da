#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../glsl/program.h"
#include "array.h"

// The vertex shader of every kernel: passes the quad's texture coordinate on
// as `location` and its vertex through unchanged.
extern const char* const VERTEX_SOURCE;

struct KernelSite;
void prepareKernel(KernelSite& site, GpuArray& dest, const char* body);

namespace gpgpu {

// The types a kernel parameter can have.
enum class ParamType { FLOAT, VEC2, VEC3, VEC4, INT };

// "float", "vec2", "vec3", "vec4", "int".
const char* typeName(ParamType type);

// A named parameter a kernel declares as a uniform and each run sets.
struct Parameter {
  std::string name;
  ParamType type;
};

// One parameter's value for a run: a float, an int, or 2 to 4 floats.
struct Value {
  ParamType type;
  float floats[4] = {0, 0, 0, 0};
  int integer = 0;

  Value(float x) : type(ParamType::FLOAT), floats{x} {}
  Value(double x) : Value(float(x)) {}
  Value(int x) : type(ParamType::INT), integer(x) {}
  Value(float x, float y) : type(ParamType::VEC2), floats{x, y} {}
  Value(float x, float y, float z) : type(ParamType::VEC3), floats{x, y, z} {}
  Value(float x, float y, float z, float w) : type(ParamType::VEC4), floats{x, y, z, w} {}
};

// Parameter values by name.
using Values = std::map<std::string, Value>;
// Arrays for a kernel's inputs or outputs, in the order of their names.
using Arrays = std::vector<GpuArray*>;

// The name of the built-in parameter that holds the pass number (1 first) of
// an iterated run, and 1 in a single pass.
constexpr const char* PASS_PARAMETER = "passNumber";

// What a kernel declares besides its inputs.
struct KernelOptions {
  std::string prelude;                // GLSL after the declarations
  std::vector<Parameter> parameters;  // uniforms set by each run
  std::vector<std::string> outputs;   // names: the body writes out_NAME, gl_FragData[i]
};

// A kernel body built once into a program of its own, run into any
// destinations of one size. The body is the statements of a fragment
// shader's main: it reads its inputs by name at `location` and writes
// gl_FragColor, or with several outputs out_NAME (gl_FragData[i]). Each
// input name is declared `uniform sampler2D NAME;` and `uniform vec2
// NAMEScale;` (one over the bound array's width and height), each parameter
// as a uniform of its type, and `uniform int passNumber;`; the prelude
// follows those declarations. Every output starts each pass as zeros, so a
// texel the body does not write comes back 0. GL's log numbers the prelude's
// lines and the body's from 1.
//
// A Kernel lives on the GL context of the GpuContext it was made in. If that
// GL context is destroyed first, the kernel is dead: using it throws, and
// destroying it does nothing.
class Kernel {
 public:
  // Throws Error: BUILD (with the source, GL's log and the line in the body
  // or prelude), MISSING_FEATURE when GL has no GLSL, or MISUSE for a bad
  // name or a NUL byte in the text.
  Kernel(GpuContext& context, const std::string& body, std::vector<std::string> inputs,
         const std::string& prelude = "");
  Kernel(GpuContext& context, const std::string& body, std::vector<std::string> inputs,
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
  // GL has units; outputs of different sizes or formats, more than GL
  // draws at once, or another number than the kernel names; a value for an
  // undeclared name, of the wrong type, or a declared parameter left out.

  // One pass into dest (or into several outputs at once).
  void run(GpuArray& dest, const Arrays& inputs = {}, const Values& values = {});
  void run(const Arrays& outputs, const Arrays& inputs = {}, const Values& values = {});

  // A timed series: one untimed pass first (the renderer compiles its code
  // at a program's first draw), then passes until at least 10 ms have gone
  // by on the context's clock. Returns the seconds per pass.
  double time(GpuArray& dest, const Arrays& inputs = {}, const Values& values = {});
  double time(const Arrays& outputs, const Arrays& inputs = {}, const Values& values = {});

  // `passes` passes, each reading the one before: between passes each
  // output exchanges storage (swapArrays) with the array in the same place
  // of `feedback` (a null entry: that output feeds nothing back), so no pass
  // reads a texture it renders into. Afterwards each output holds the last
  // result and its feedback array the one before it. passNumber counts the
  // passes. `afterPass` gets the number of each finished pass, 1 first, and
  // returns whether to go on: false ends the run after that pass (a solver
  // that has converged), the outputs holding it. When `timed`, the passes
  // are timed on a steady clock, after one untimed first pass, leaving out
  // afterPass; returns the seconds per pass run (0 when not timed).
  double iterate(const Arrays& outputs, const Arrays& feedback, int passes,
                 const Arrays& inputs = {}, const Values& values = {},
                 const std::function<bool(int)>& afterPass = {}, bool timed = false);
  double iterate(GpuArray& dest, GpuArray& feedback, int passes, const Arrays& inputs = {},
                 const std::function<bool(int)>& afterPass = {}, bool timed = false);

  const std::string& source() const { return source_; }
  GLhandleARB program() const { return program_.handle(); }
  const std::vector<std::string>& inputs() const { return names_; }
  const std::vector<Parameter>& parameters() const { return parameters_; }
  const std::vector<std::string>& outputs() const { return outputNames_; }
  // Whether the GL context it was built on still lives.
  bool alive() const;
  // Gives the program up without deleting it (a KernelSite keeps its
  // program to the end of the process).
  GLhandleARB releaseProgram() noexcept { return program_.release(); }

 private:
  struct Slot {
    GLint sampler, scale;
  };
  // A KernelSite's kernel: every array of the context declared, nothing else.
  Kernel(GpuContext& context, const std::string& body, std::vector<std::string> inputs,
         KernelOptions options, bool site);
  GlState& gl() const;
  void forgetGlIfGone() noexcept;
  void bind(const Arrays& outputs, const Arrays& inputs);
  void setValues(const Values& values, int pass);
  void setPass(int pass);
  void checkOutputs(const Arrays& outputs);
  void target(const Arrays& outputs);
  void draw(const Arrays& outputs);
  friend void ::prepareKernel(KernelSite& site, GpuArray& dest, const char* body);

  std::weak_ptr<GlState> gl_;
  std::string source_;
  std::vector<std::string> names_;
  std::vector<Parameter> parameters_;
  std::vector<std::string> outputNames_;
  std::vector<Slot> slots_;
  std::vector<GLint> parameterLocations_;
  GLint locationScale_ = -1, passLocation_ = -1;
  Program program_;
  std::unique_ptr<Framebuffer> drawTarget_;  // several outputs at once; made when first needed
  std::vector<GLuint> attached_;             // the textures drawTarget_ holds
};

// The uniform declarations of arrays with these names, two lines each.
std::string uniformDeclarations(const std::vector<std::string>& names);

// The complete fragment shader of a kernel: the fixed varying line, the
// declarations, the prelude, then main around the body.
std::string kernelSource(const std::vector<std::string>& names, const std::string& prelude,
                         const std::string& body);

}  // namespace gpgpu

// One place in the program text where a kernel runs. Keep it static at that
// place: it builds the shader text and program on the first pass and reuses
// them for the life of the process (or of its GL context: a site used again
// on a new GL context builds anew). It remembers the destination and body it
// was built for and refuses any other; arrays added to the context later are
// fine (the program simply does not sample them).
struct KernelSite {
  std::string source;
  GLhandleARB program = 0;
  bool sourceBuilt = false;
  bool programBuilt = false;
  const GpuArray* dest = nullptr;
  std::string destName;
  std::string body;
  std::unique_ptr<gpgpu::Kernel> kernel;

  KernelSite();
  // The program is kept to the end, as it always was: nothing is deleted at exit.
  ~KernelSite();
};

// The complete fragment shader of `body` with destination `dest`: every
// array of dest's context declared, then the context's prelude.
std::string fragmentSource(const GpuArray& dest, const char* body);

// Builds the site's program if needed; refuses (gpgpu::Error) another
// destination or body than it was built for. A failed build leaves the site
// as it was before it: unbuilt.
void prepareKernel(KernelSite& site, GpuArray& dest, const char* body);

// Builds the site's program if needed, binds the other arrays of dest's
// context as inputs and runs one pass into dest (a timed series, with its
// timing line, when the context's `timed` is set).
void runKernel(KernelSite& site, GpuArray& dest, const char* body);

// Runs `passes` passes of the site's kernel into dest, each reading the one
// before through `feedback` (see gpgpu::Kernel::iterate). When the context
// is timed, one timing line gives the time per pass over the series.
void iterateKernel(KernelSite& site, GpuArray& dest, const char* body, GpuArray& feedback,
                   int passes, const std::function<void(int)>& afterPass = {});

// The timing line of a series of passes into a width x height target.
void printTiming(double secondsPerPass, int width, int height);

void bindUniforms(GpuArray& dest, GLhandleARB program);
void bindSourceArray(GLhandleARB program, GpuArray& array, const std::string& name, int unit);
void setScaleUniform(GLhandleARB program, GpuArray& array, const std::string& name);

// Seconds since the GL context was made, read after draining the GL pipeline.
double elapsedSeconds();

// Whether a timed series that started at `start` goes on at reading `now`.
bool keepTiming(double start, double now);

// The Part's timed series around `pass`: one untimed pass, then passes until
// keepTiming ends them. Returns the seconds per counted pass.
double timeSeries(const std::function<void()>& pass);
