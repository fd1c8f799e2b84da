// Lifetimes of headless contexts in one process: nothing here holds a GL
// context for the whole run, so each test makes and drops its own.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classic/global_names.h"
#include "classic/site.h"
#include "gl/egl.h"
#include "gl/entry.h"
#include "lib/kernel.h"

namespace {

using gpgpu::Error;

std::vector<float> computeOnce(int round) {
  GpuContext context(HEADLESS);
  std::vector<float> data(8, float(round));
  GpuArray in(&context, "in_", 2, 1, data.data(), GL_RGBA32F_ARB);
  GpuArray out(&context, "out_", 2, 1, nullptr, GL_RGBA32F_ARB);
  // One site across all rounds: a new GL context builds it anew.
  static KernelSite site;
  runKernel(site, out, " gl_FragColor = texture2D(in_, location) * 2.0 + 1.0;\n");
  std::vector<float> result(8);
  out.read(result.data(), 2, 1, 0, 0);
  return result;
}

TEST(Lifetime, AHeadlessContextIsMadeDroppedAndMadeAgain) {
  unsigned generation = 0;
  for (int round = 0; round < 3; round++) {
    EXPECT_FALSE(headlessInitialized);
    EXPECT_EQ(computeOnce(round), std::vector<float>(8, 2.0f * round + 1));
    EXPECT_FALSE(headlessInitialized);  // the EGL context went with the last GpuContext
    GpuContext context(HEADLESS);
    EXPECT_GT(context.gl().generation, generation);
    generation = context.gl().generation;
  }
}

TEST(Lifetime, AContextDestroyedBeforeItsArraysAndKernels) {
  auto context = std::make_unique<GpuContext>(HEADLESS);
  std::vector<float> data(8, 3.0f);
  GpuArray in(context.get(), "in_", 2, 1, data.data(), GL_RGBA32F_ARB);
  GpuArray out(context.get(), "out_", 2, 1, nullptr, GL_RGBA32F_ARB);
  gpgpu::Kernel kernel(*context, " gl_FragColor = texture2D(in_, location);\n", {"in_"});
  kernel.run(out);
  context.reset();
  EXPECT_FALSE(headlessInitialized);
  EXPECT_EQ(in.context, nullptr);
  EXPECT_EQ(in.Texture::id, 0u);
  float room[8];
  EXPECT_THROW(out.read(room, 2, 1, 0, 0), Error);
  EXPECT_THROW(in.declarations(), Error);
  EXPECT_FALSE(kernel.alive());
  EXPECT_THROW(kernel.run(out), Error);
  // The arrays and the kernel are destroyed after this, with no GL to call.
}

TEST(Lifetime, ATextureBeforeAnyContextIsRefused) {
  try {
    Texture texture(1, 1, nullptr, GL_RGBA32F_ARB);
    ADD_FAILURE() << "made";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "no GL context exists yet: make a GpuContext (WINDOW or HEADLESS) first");
  }
}

// llvmpipe draws with at most RENDERER_THREAD_CAP threads (Mesa's
// LP_MAX_THREADS): a context asked for more has, and says, that many. The
// thread rule takes only grids GL can make, as an array of the shape would.
TEST(Lifetime, RendererThreadsBeyondLlvmpipesCapAreItsCap) {
  const char* set = std::getenv("LP_NUM_THREADS");
  std::string before = set ? set : "";
  gpgpu::requestRendererThreads(64);
  {
    GpuContext context(HEADLESS);
    EXPECT_EQ(context.gl().rendererThreads, gpgpu::RENDERER_THREAD_CAP);
    EXPECT_NO_THROW(gpgpu::requestRendererThreads(40));  // 32 as well
    EXPECT_THROW(gpgpu::requestRendererThreads(5), Error);
    int side = context.gl().maxTextureSize;
    try {
      gpgpu::rendererThreadsFor({1, std::size_t(side) + 1});
      ADD_FAILURE() << "a grid wider than GL_MAX_TEXTURE_SIZE was given threads";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), gpgpu::ErrorKind::RESOURCE);
      EXPECT_EQ(std::string(error.what()),
                "OpenGL cannot make an array of shape (1, " + std::to_string(side + 1) + ") (" +
                    std::to_string(side + 1) +
                    "x1 texels): a side is not between 1 and GL_MAX_TEXTURE_SIZE (" +
                    std::to_string(side) + ")");
    }
    EXPECT_EQ(gpgpu::rendererThreadsFor({64, 64}), 0);
  }
  if (set) {
    setenv("LP_NUM_THREADS", before.c_str(), 1);
  } else {
    unsetenv("LP_NUM_THREADS");
  }
}

}  // namespace

namespace {

// Which of GLEW's entry points a call reached: the tests below put their own
// in GLEW's pointers, so no GL runs (none is current here).
std::string reached;

template <class Pointer>
class Installed {
 public:
  Installed(Pointer& slot, Pointer now) : slot_(slot), was_(slot) { slot = now; }
  ~Installed() { slot_ = was_; }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  Pointer& slot_;
  Pointer was_;
};

// Each context's table is chosen from its own API as it is made, so tables
// of different APIs side by side call each its own entry points, whatever
// the other did last.
// llvmpipe's rasterizer threads, by the names it gives them.
int drawingThreads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* task = tasks ? readdir(tasks) : nullptr) {
    std::string path = std::string("/proc/self/task/") + task->d_name + "/comm";
    if (FILE* f = task->d_name[0] != '.' ? std::fopen(path.c_str(), "r") : nullptr) {
      char name[32] = {};
      count += std::fgets(name, sizeof name, f) && std::string(name).rfind("llvmpipe", 0) == 0;
      std::fclose(f);
    }
  }
  if (tasks) closedir(tasks);
  return count;
}

// 20 passes of x' = 0.5 * (the texel to the left, clamped) + 0.25 * pass
// over 256 x 256, with the kernel (whose literal loop has the loop cap
// probed first) built before any array: an adaptive context settles its
// threads at the first array, again at one made while none lives, and
// builds the kernel again on the GL context it makes then. Returns the
// result and the threads the context drew with.
std::pair<std::vector<float>, int> iterateOnce(gpgpu::GlApi api, bool adaptive) {
  if (adaptive) {
    gpgpu::requestAdaptiveRendererThreads();
  } else {
    gpgpu::requestRendererThreads(0);
  }
  gpgpu::Context context(HEADLESS, "", api);
  EXPECT_EQ(context.gl().threadsOpen, adaptive);
  gpgpu::Kernel step(context,
                     " float n = 0.0;\n for (int i = 0; i < 4; i++) n += 1.0;\n"
                     " gl_FragColor = 0.5 * texture2D(x, location - vec2(xScale.x, 0.0))"
                     " + 0.0625 * n * float(passNumber);\n",
                     {"x"});
  const std::size_t side = 256;
  std::vector<float> start(side * side * 4);
  for (std::size_t i = 0; i < start.size(); i++) start[i] = float(i % 1000) / 7.0f;
  {
    // A piece made and dropped first: the next array settles the count again.
    gpgpu::Array piece(&context, "x", {16, 16, 4}, start.data());
    gpgpu::Array into(&context, "into", {16, 16, 4});
    step.run(into, {&piece});
  }
  gpgpu::Array x(&context, "x", {side, side, 4}, start.data());
  gpgpu::Array next(&context, "next", {side, side, 4});
  step.iterate(gpgpu::Arrays{&next}, gpgpu::Arrays{&x}, 20, gpgpu::Arrays{&x});
  std::vector<float> result(start.size());
  next.readFloats(result.data());
  int threads = context.gl().rendererThreads;
  EXPECT_EQ(drawingThreads(), threads);
  return {result, threads};
}

// The same numbers with the threads the first array settles as with none,
// on every API, and the host's: each pass rounds once (0.5 * v is exact).
TEST(Lifetime, AdaptiveThreadsSettleAtTheFirstArrayWithTheSameNumbers) {
  const char* set = std::getenv("LP_NUM_THREADS");
  std::string before = set ? set : "";
  const std::size_t side = 256;
  std::vector<float> want(side * side * 4);
  for (std::size_t i = 0; i < want.size(); i++) want[i] = float(i % 1000) / 7.0f;
  for (int pass = 1; pass <= 20; pass++) {
    std::vector<float> was = want;
    for (std::size_t i = 0; i < want.size(); i++) {
      std::size_t column = i / 4 % side;
      want[i] = 0.5f * was[column ? i - 4 : i] + 0.25f * float(pass);
    }
  }
  for (gpgpu::GlApi api : {gpgpu::GlApi::COMPAT, gpgpu::GlApi::CORE, gpgpu::GlApi::GLES}) {
    SCOPED_TRACE(gpgpu::glApiName(api));
    auto [adapted, threads] = iterateOnce(api, true);
    EXPECT_EQ(threads, gpgpu::rendererThreadsFor(int(side), int(side)));
    auto [fixed, none] = iterateOnce(api, false);
    EXPECT_EQ(none, 0);
    EXPECT_TRUE(adapted == fixed);
    EXPECT_TRUE(adapted == want);
  }
  // A count asked for while the adaptive context is open settles it.
  gpgpu::requestAdaptiveRendererThreads();
  {
    GpuContext context(HEADLESS);
    gpgpu::requestRendererThreads(3);
    EXPECT_EQ(context.gl().rendererThreads, 3);
    EXPECT_THROW(gpgpu::requestAdaptiveRendererThreads(), Error);
  }
  if (set) {
    setenv("LP_NUM_THREADS", before.c_str(), 1);
  } else {
    unsetenv("LP_NUM_THREADS");
  }
}

TEST(GlEntries, EachApisTableCallsItsOwnEntryPoints) {
  Installed<PFNGLUSEPROGRAMPROC> a(glUseProgram, [](GLuint) { reached = "glUseProgram"; });
  Installed<PFNGLUSEPROGRAMOBJECTARBPROC> b(glUseProgramObjectARB,
                                            [](GLhandleARB) { reached = "glUseProgramObjectARB"; });
  Installed<PFNGLUNIFORM4FVPROC> c(
      glUniform4fv, [](GLint, GLsizei, const GLfloat*) { reached = "glUniform4fv"; });
  Installed<PFNGLUNIFORM4FVARBPROC> d(
      glUniform4fvARB, [](GLint, GLsizei, const GLfloat*) { reached = "glUniform4fvARB"; });
  Installed<PFNGLBINDFRAMEBUFFERPROC> e(glBindFramebuffer,
                                        [](GLenum, GLuint) { reached = "glBindFramebuffer"; });
  Installed<PFNGLBINDFRAMEBUFFEREXTPROC> f(
      glBindFramebufferEXT, [](GLenum, GLuint) { reached = "glBindFramebufferEXT"; });
  Installed<PFNGLCREATESHADERPROC> g(glCreateShader, [](GLenum) -> GLuint {
    reached = "glCreateShader";
    return 1;
  });
  Installed<PFNGLCREATESHADEROBJECTARBPROC> h(glCreateShaderObjectARB, [](GLenum) -> GLhandleARB {
    reached = "glCreateShaderObjectARB";
    return 1;
  });
  const gpgpu::GlEntries compat = gpgpu::GlEntries::chosen(gpgpu::GlApi::COMPAT);
  const gpgpu::GlEntries core = gpgpu::GlEntries::chosen(gpgpu::GlApi::CORE);
  const gpgpu::GlEntries gles = gpgpu::GlEntries::chosen(gpgpu::GlApi::GLES);
  const float four[4] = {};
  using Call = std::function<void(const gpgpu::GlEntries&)>;
  const Call useProgram = [](const gpgpu::GlEntries& gl) { gl.useProgram(1); };
  const Call uniform = [&](const gpgpu::GlEntries& gl) { gl.uniform4fv(0, 1, four); };
  const Call bind = [](const gpgpu::GlEntries& gl) { gl.bindFramebufferObject(1); };
  const Call create = [](const gpgpu::GlEntries& gl) { gl.createShader(GL_FRAGMENT_SHADER); };
  const struct {
    const gpgpu::GlEntries& table;
    const Call& call;
    const char* reached;
  } cases[] = {
      {compat, useProgram, "glUseProgramObjectARB"},
      {core, useProgram, "glUseProgram"},
      {compat, uniform, "glUniform4fvARB"},
      {gles, uniform, "glUniform4fv"},
      {core, bind, "glBindFramebuffer"},
      {compat, bind, "glBindFramebufferEXT"},
      {gles, create, "glCreateShader"},
      {compat, create, "glCreateShaderObjectARB"},
  };
  for (const auto& c : cases) {
    reached.clear();
    c.call(c.table);
    EXPECT_EQ(reached, c.reached) << gpgpu::glApiName(c.table.api);
  }
}

// OpenGL 2.0's names of the compatibility profile's uniform location and
// draw buffers are taken where the context has them, the ARB ones otherwise.
TEST(GlEntries, CompatTakesOpenGl2sNamesWhereTheContextHasThem) {
  using Location = PFNGLGETUNIFORMLOCATIONPROC;
  using Buffers = PFNGLDRAWBUFFERSPROC;
  const Location core = [](GLuint, const GLchar*) -> GLint {
    reached = "core";
    return 0;
  };
  const Buffers coreBuffers = [](GLsizei, const GLenum*) { reached = "core"; };
  Installed<PFNGLGETUNIFORMLOCATIONARBPROC> arb(glGetUniformLocationARB,
                                                [](GLhandleARB, const GLcharARB*) -> GLint {
                                                  reached = "arb";
                                                  return 0;
                                                });
  Installed<PFNGLDRAWBUFFERSARBPROC> arbBuffers(glDrawBuffersARB,
                                                [](GLsizei, const GLenum*) { reached = "arb"; });
  for (bool has : {true, false}) {
    Installed<Location> location(glGetUniformLocation, has ? core : nullptr);
    Installed<Buffers> buffers(glDrawBuffers, has ? coreBuffers : nullptr);
    const gpgpu::GlEntries gl = gpgpu::GlEntries::chosen(gpgpu::GlApi::COMPAT);
    reached.clear();
    gl.uniformLocation(1, "x");
    EXPECT_EQ(reached, has ? "core" : "arb");
    reached.clear();
    gl.drawBuffers(0, nullptr);
    EXPECT_EQ(reached, has ? "core" : "arb");
  }
}

// A child made by fork holds the parent's driver memory but none of its
// threads: every use of the inherited context, and a new context there, is
// refused at once instead of waiting for ever, and dropping what the child
// inherited makes no GL call. The parent's context carries on.
TEST(Lifetime, AForkedChildIsRefusedAtOnce) {
  GpuContext context(HEADLESS);
  std::vector<float> data(8, 1.0f);
  auto in = std::make_unique<GpuArray>(&context, "in_", 2, 1, data.data(), GL_RGBA32F_ARB);
  GpuArray out(&context, "out_", 2, 1, nullptr, GL_RGBA32F_ARB);
  gpgpu::Kernel twice(context, " gl_FragColor = 2.0 * texture2D(in_, location);\n", {"in_"});
  twice.run(out, {in.get()});
  pid_t child = fork();
  if (child == 0) {
    alarm(20);  // a hang ends the child, and the parent sees the signal
    int refused = 0;
    auto count = [&](const std::function<void()>& call) {
      try {
        call();
      } catch (const Error& error) {
        refused += std::string(error.what()).find("a child made by fork") != std::string::npos;
      }
    };
    count([&] { twice.run(out, {in.get()}); });
    count([] { GpuContext another(HEADLESS); });
    in.reset();
    _exit(refused);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself: status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  twice.run(out, {in.get()});
  std::vector<float> result(8);
  out.read(result.data(), 2, 1, 0, 0);
  EXPECT_EQ(result, std::vector<float>(8, 2.0f));
}

}  // namespace
