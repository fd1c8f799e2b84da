#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glsl/program.h"
#include "gpu/array.h"

// The vertex shader of every kernel: passes the quad's texture coordinate on
// as `location` and its vertex through unchanged.
extern const char* const VERTEX_SOURCE;

namespace gpgpu {

// A kernel body built once into a program of its own, run into any
// destination. The body is the statements of a fragment shader's main: it
// reads its inputs by name at `location` and writes gl_FragColor. Each input
// name is declared `uniform sampler2D NAME;` and `uniform vec2 NAMEScale;`
// (one over the bound array's width and height); the prelude follows those
// declarations. GL's log numbers the prelude's lines and the body's from 1.
//
// A Kernel lives on the GL context of the GpuContext it was made in. If that
// GL context is destroyed first, the kernel is dead: using it throws, and
// destroying it does nothing.
class Kernel {
 public:
  // Throws Error: BUILD (with the source, GL's log and the line in the body
  // or prelude), or MISSING_FEATURE when GL has no GLSL.
  Kernel(GpuContext& context, const std::string& body, std::vector<std::string> inputs,
         const std::string& prelude = "");
  ~Kernel();
  Kernel(Kernel&& other) noexcept;
  Kernel& operator=(Kernel&& other) noexcept;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // `inputs` gives the array of each input name, in the order the names were
  // given; an empty list (or a null entry) takes the array of that name in
  // dest's context. Refused (Error, MISUSE): a program that samples its own
  // destination, or a name with no array; more inputs than GL has units.

  // One pass into dest.
  void run(GpuArray& dest, const std::vector<GpuArray*>& inputs = {});

  // A timed series into dest: one untimed pass first (the renderer compiles
  // its code at a program's first draw), then passes until at least 10 ms
  // have gone by on the context's clock. Returns the seconds per pass.
  double time(GpuArray& dest, const std::vector<GpuArray*>& inputs = {});

  // `passes` passes, each reading the one before through `feedback`: between
  // passes dest and feedback exchange storage (swapArrays), so no pass reads
  // the texture it renders into. Afterwards dest holds the last result and
  // feedback the one before it. `afterPass` gets the number of each finished
  // pass, 1 first. When `timed`, the passes are timed on a steady clock,
  // after one untimed first pass, leaving out afterPass; returns the seconds
  // per pass (0 when not timed).
  double iterate(GpuArray& dest, GpuArray& feedback, int passes,
                 const std::vector<GpuArray*>& inputs = {},
                 const std::function<void(int)>& afterPass = {}, bool timed = false);

  const std::string& source() const { return source_; }
  GLhandleARB program() const { return program_.handle(); }
  const std::vector<std::string>& inputs() const { return names_; }
  // Whether the GL context it was built on still lives.
  bool alive() const;
  // Gives the program up without deleting it (a KernelSite keeps its
  // program to the end of the process).
  GLhandleARB releaseProgram() noexcept { return program_.release(); }

 private:
  struct Slot {
    GLint sampler, scale;
  };
  GlState& gl() const;
  void bind(GpuArray& dest, const std::vector<GpuArray*>& inputs);
  void draw(GpuArray& dest);

  std::weak_ptr<GlState> gl_;
  std::string source_;
  std::vector<std::string> names_;
  std::vector<Slot> slots_;
  GLint locationScale_ = -1;
  Program program_;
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
