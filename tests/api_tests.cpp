// The toolkit as a library: errors a caller catches and recovers from, the
// kernel object, moves of the GL handles, and build logs that count the
// caller's own lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rules/grid.h"
#include "lib/kernel.h"
#include "classic/global_names.h"
#include "classic/site.h"
#include "lib/reduce.h"
#include "classic/global_names.h"
#include "tests/gl_support.h"

namespace {

using gpgpu::Error;
using gpgpu::ErrorKind;
using gpgpu::Kernel;

// The sum the add kernel's output is compared with, element by element. The length comes from `a`,
// so `b` must be at least as long.
std::vector<float> plus(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> sum;
  for (std::size_t i = 0; i < a.size(); i++) sum.push_back(a[i] + b[i]);
  return sum;
}

// Each failure is caught as a gpgpu::Error of its kind and line; then a
// correct kernel in the same context still gives exact numbers.
TEST(Errors, EachIsCaughtAndTheContextStillComputes) {
  // Two RGBA texels, enough for the 2x1 arrays below; the 1x1 sources take the first four floats.
  const float data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Both the number of sources made and the expected sentence depend on this limit, so it is asked
  // of the running GL and not written down.
  const int units = gpgpu::livingGl().textureUnits;  // 192 on llvmpipe, 128 on softpipe
  struct Case {
    const char* name;
    ErrorKind kind;
    std::string line;
    // Must throw in the context it is given. Its arrays are locals or owned by locals, so they are
    // destroyed as the error passes, which the check for an empty context relies on.
    std::function<void(GpuContext&)> act;
  } cases[] = {
      // The line is the caller's on every API; the column counts the text GL
      // compiled, where gl_FragColor is gpgpuFragData[0] on the newer ones.
      {"build failure", ErrorKind::BUILD,
       std::string("a GLSL shader did not build: kernel body line 2 (0:2(") +
           (compat() ? "17" : "21") + "): error: `undeclared' undeclared)",
       [](GpuContext& context) {
         GpuArray c(&context, "c", 2, 1, nullptr, GL_RGBA32F_ARB);
         // A static inside a lambda belongs to that lambda, so no case meets a site that another
         // case has already built.
         static KernelSite site;
         // `undeclared` starts at column 17 of its line: a space, the twelve characters of
         // gl_FragColor, then " = ". gpgpuFragData[0] is four characters longer, which makes it
         // 21.
         runKernel(site, c, " vec4 v = vec4(1.0);\n gl_FragColor = undeclared;\n");
       }},
      {"self-read", ErrorKind::MISUSE,
       "the kernel into 'c' samples 'c' itself; a pass cannot read the array it writes (read a "
       "copy of it instead)",
       [&](GpuContext& context) {
         GpuArray c(&context, "c", 2, 1, data, GL_RGBA32F_ARB);
         static KernelSite site;
         // The body finds its source by the array's name, and the only array called c is the
         // destination, so the refusal must come before anything is drawn.
         runKernel(site, c, " gl_FragColor = texture2D(c, location);\n");
       }},
      {"too large for GL", ErrorKind::RESOURCE,
       "OpenGL cannot make the array 'big' (16385x1 texels, 0.3 MiB): a side is not between 1 and "
       "GL_MAX_TEXTURE_SIZE (16384) (GL_INVALID_VALUE)",
       [](GpuContext& context) {
         // One texel past the limit the sentence gives. 16385 texels of 16 bytes are 262160 bytes,
         // a little over 0.25 MiB, shown as 0.3.
         GpuArray big(&context, "big", 16385, 1, nullptr, GL_RGBA32F_ARB);
       }},
      {"too many sources", ErrorKind::MISUSE,
       "the kernel into 'out_' has " + std::to_string(units + 1) +
           " source arrays in its context; this OpenGL has " + std::to_string(units) +
           " texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)",
       [&](GpuContext& context) {
         std::vector<std::unique_ptr<GpuArray>> sources;
         // The <= makes one source more than there are units.
         for (int i = 0; i <= units; i++) {
           sources.push_back(std::make_unique<GpuArray>(&context, "s" + std::to_string(i), 1, 1,
                                                        data, GL_RGBA32F_ARB, NO_MIPMAPS));
         }
         GpuArray out(&context, "out_", 1, 1, nullptr, GL_RGBA32F_ARB);
         static KernelSite site;
         // The body samples s0 alone and is refused all the same: what counts is the source arrays
         // in the context, not the ones sampled. The destination is not among them, as the
         // sentence says units + 1.
         runKernel(site, out, " gl_FragColor = texture2D(s0, location);\n");
       }},
      {"site run with another destination", ErrorKind::MISUSE,
       "a kernel site built for the destination 'c' is run with the destination 'd'; give each "
       "kernel its own KernelSite",
       [&](GpuContext& context) {
         GpuArray a(&context, "a", 2, 1, data, GL_RGBA32F_ARB);
         GpuArray c(&context, "c", 2, 1, nullptr, GL_RGBA32F_ARB);
         GpuArray d(&context, "d", 2, 1, nullptr, GL_RGBA32F_ARB);
         // One site for both turns of the loop: the first run builds it for c, and the second,
         // into d, is the one refused.
         static KernelSite site;
         for (GpuArray* dest : {&c, &d})
           runKernel(site, *dest, " gl_FragColor = texture2D(a, location);\n");
       }},
      {"site run with another array of the same name", ErrorKind::MISUSE,
       "a kernel site built for the destination 'r' is run with another array of that name; give "
       "each kernel its own KernelSite",
       [&](GpuContext& context) {
         // A second context on the same GL with a list of arrays of its own, so that each can hold
         // an array called r. The name alone then cannot tell the two destinations apart.
         GpuContext other(context.glShared());
         GpuArray first(&context, "r", 2, 1, nullptr, GL_RGBA32F_ARB);
         GpuArray second(&other, "r", 2, 1, nullptr, GL_RGBA32F_ARB);
         static KernelSite site;
         for (GpuArray* r : {&first, &second}) runKernel(site, *r, " gl_FragColor = vec4(1.0);\n");
       }},
      {"a block read outside the array", ErrorKind::MISUSE,
       "cannot read 4x4 texels at (0, 0) from an array of 2x2 texels: the block is not inside it",
       [](GpuContext& context) {
         GpuArray small(&context, "small", 2, 2, nullptr, GL_RGBA32F_ARB);
         // Room for the full 4x4 block of four floats a texel, so the refusal can only be about
         // the block's place and not about the memory.
         std::vector<float> room(4 * 4 * 4);
         small.read(room.data(), 4, 4, 0, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case: the arrays of a context are the sources of its kernel sites,
    // so leftovers of one case would change the next.
    GpuContext context(contextKind);
    try {
      c.act(context);
      // Records a failure without throwing, so the checks after the try block still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), c.kind);
      // c.line is a std::string, so this compares the texts and not two pointers.
      EXPECT_EQ(error.what(), c.line);
    }
    EXPECT_TRUE(context.arrays.empty());  // what failed left nothing behind
    std::vector<float> a = ramp(8), b = ramp(8, 10);
    GpuArray x(&context, "x", 2, 1, a.data(), GL_RGBA32F_ARB);
    GpuArray y(&context, "y", 2, 1, b.data(), GL_RGBA32F_ARB);
    GpuArray sum(&context, "sum", 2, 1, nullptr, GL_RGBA32F_ARB);
    // No arrays are handed to run below, so the inputs x and y are found by their names in the
    // context.
    Kernel add(context, " gl_FragColor = texture2D(x, location) + texture2D(y, location);\n",
               {"x", "y"});
    add.run(sum);
    EXPECT_EQ(readAll(sum), plus(a, b));
  }
}

// A compile error has to point into the text the caller wrote. Each case breaks one line of the
// prelude or the body and expects the section, the line within it, and the same line in GL's log.
// The arrays that share a name cover the remaining origin, declarations the caller never wrote.
TEST(Errors, ABuildFailureCarriesTheSourceTheLogAndTheCallersLine) {
  GpuContext context(contextKind);
  struct Case {
    const char* prelude;
    const char* body;
    const char* section;
    int line;
  } cases[] = {
      {"", " vec4 v = vec4(1.0);\n v += 1.0;\n gl_FragColor = v +* 2.0;\n", "kernel body", 3},
      {"const float k = 2.0;\nconst float j = k +;\n", " gl_FragColor = vec4(k);\n", "prelude", 2},
      {"const float k = 2.0;\n", " gl_FragColor = vec4(k);\n\n x;\n", "kernel body", 3},
  };
  // Two arrays of one name: the generated text's own line.
  GpuArray one(&context, "twice", 1, 1, nullptr, GL_RGBA32F_ARB);
  // A kernel site declares a sampler for each source array, so two arrays of one name declare it
  // twice, which GLSL refuses although the body is correct.
  GpuArray two(&context, "twice", 1, 1, nullptr, GL_RGBA32F_ARB);
  GpuArray out(&context, "out_", 1, 1, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  try {
    runKernel(site, out, " gl_FragColor = vec4(1.0);\n");
    ADD_FAILURE() << "built";
  } catch (const Error& error) {
    EXPECT_EQ(error.section(), "generated declarations");
    // The second "uniform sampler2D twice;" (line 4 of GLSL 1.10's text).
    const std::string& text = error.source();
    // The inner find lands on the first declaration's name; starting one character later, the
    // outer find can only meet the second declaration.
    std::size_t second = text.find("uniform sampler2D twice;", text.find("twice;") + 1);
    // The line is one more than the newlines before the declaration, since generated text is
    // counted from the top of the whole source.
    EXPECT_EQ(error.line(), 1 + std::count(text.begin(), text.begin() + second, '\n'));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      // The two arrays of one name are still in the context, but these kernels list no inputs, so
      // the error found is the one in the caller's text.
      Kernel kernel(context, c.body, {}, c.prelude);
      ADD_FAILURE() << "built";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::BUILD);
      EXPECT_EQ(error.section(), c.section);
      EXPECT_EQ(error.line(), c.line);
      const gpgpu::GlApi api = gpgpu::livingGl().api;
      // The body must follow directly after the line directive, which restarts the count; anything
      // between them would shift the caller's line numbers. Both texts are compared as translated
      // for the living API, as that is what GL compiled.
      EXPECT_NE(
          error.source().find(gpgpu::firstLineDirective(api) + gpgpu::translated(c.body, api)),
          std::string::npos);
      EXPECT_NE(error.source().find(gpgpu::translated(c.prelude, api)), std::string::npos);
      // GL's own log must agree with error.line(), in the "0:line(" form.
      EXPECT_NE(error.log().find("0:" + std::to_string(c.line) + "("), std::string::npos)
          << error.log();
      std::string report = error.report();
      // rfind with position 0 can match only at the start, so this asks that the report begins
      // with the source and then the log.
      EXPECT_EQ(report.rfind("ERROR - Could not build GLSL shader: " + error.source() +
                                 "\n\nERROR LOG:\n" + error.log(),
                             0),
                0u);
      EXPECT_NE(report.find(std::string("the first error is in the ") + c.section + ", line " +
                            std::to_string(c.line)),
                std::string::npos)
          << report;
    }
  }
}


TEST(Errors, MisusedArraysAndSites) {
  GpuContext context(contextKind);
  EXPECT_THROW(GpuArray(nullptr, "a", 1, 1, nullptr, GL_RGBA32F_ARB), Error);
  GpuArray r(&context, "r", 1, 1, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  // A null body is refused by an Error and never reaches the compiler.
  EXPECT_THROW(runKernel(site, r, nullptr), Error);
  {
    // Held by a pointer so that the array can be destroyed while the kernel that samples it lives
    // on.
    auto p = std::make_unique<GpuArray>(&context, "p", 1, 1, nullptr, GL_RGBA32F_ARB);
    Kernel reads(context, " gl_FragColor = texture2D(p, location);\n", {"p"});
    // This run has to succeed first: it shows that the later refusal comes from p being gone and
    // not from the kernel.
    reads.run(r);
    // Once p is gone, the name samples nothing: refused, not read from unit 0.
    p.reset();
    // Another array now lives in the context, so it is not empty when p is looked up; only the
    // name can tell that q is not the source.
    GpuArray q(&context, "q", 1, 1, nullptr, GL_RGBA32F_ARB);
    try {
      reads.run(r);
      ADD_FAILURE() << "ran";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()),
                "the kernel into 'r' samples 'p', and no array of its context has that name");
    }
  }
  // Width, height, x and y of blocks outside the 1x1 array: a negative width, a column past the
  // end, a row before the start, and a width of two.
  for (auto block : {std::vector<int>{-1, 1, 0, 0}, {1, 1, 1, 0}, {1, 1, 0, -1}, {2, 1, 0, 0}}) {
    // Sixteen floats hold four texels, more than any of these blocks needs, so the memory is never
    // the reason for the error.
    float room[16];
    EXPECT_THROW(r.read(room, block[0], block[1], block[2], block[3]), Error) << block[0];
  }
}

// GPGPU_GL_API naming another API than the living context's asks for it as
// a caller would: refused, naming both; naming the living one, or none,
// shares the context.
TEST(Errors, GpgpuGlApiNamingAnotherApiThanTheLivingContexts) {
  GpuContext context(contextKind);
  const gpgpu::GlState& living = context.gl();
  const char* set = std::getenv("GPGPU_GL_API");
  // Copied at once, because setenv may change or free what getenv pointed to. After this, `set`
  // serves only to tell an unset variable from an empty one.
  std::string before = set ? set : "";
  // Picked so that it differs from the living API whichever that is: CORE where GLES lives, GLES
  // otherwise.
  gpgpu::GlApi other = living.api == gpgpu::GlApi::GLES ? gpgpu::GlApi::CORE : gpgpu::GlApi::GLES;
  setenv("GPGPU_GL_API", gpgpu::glApiName(other), 1);
  // Stays as it is if no error comes, so the comparison below then fails with a text that says so.
  std::string refused = "no error";
  try {
    GpuContext another(HEADLESS);
  } catch (const Error& error) {
    refused = error.kind() == ErrorKind::MISUSE ? error.what() : "not MISUSE";
  }
  EXPECT_EQ(refused, std::string("a context of ") + gpgpu::glApiTitle(other) + " (GPGPU_GL_API=" +
                         gpgpu::glApiName(other) + ") is asked for while the process's " +
                         (living.kind == WINDOW ? "window" : "headless") + " context of " +
                         gpgpu::glApiTitle(living.api) +
                         " lives; a process has one GL context at a time");
  // The empty text stands for a variable that names no API, which must share the living context
  // just as the matching name does.
  for (const char* same : {gpgpu::glApiName(living.api), ""}) {
    setenv("GPGPU_GL_API", same, 1);
    GpuContext shared(HEADLESS);
    EXPECT_EQ(shared.glShared(), context.glShared()) << same;
  }
  // The environment belongs to the whole process, so later tests would see a changed value. An
  // unset variable is removed again and not left empty. A failed EXPECT does not end the test, so
  // this is still reached.
  if (set) {
    setenv("GPGPU_GL_API", before.c_str(), 1);
  } else {
    unsetenv("GPGPU_GL_API");
  }
}

// Texels a pass leaves unwritten read as zeros, never as old memory.
TEST(KernelObject, UnwrittenTexelsAreZeros) {
  GpuContext context(contextKind);
  // Five ways to leave texels unwritten. location.x stays within 0 to 1, so the tests against 2.0
  // never hold; a discard drops the left half; a backslash at the end of a comment draws the next
  // line into it; the preprocessor removes the assignment; and gl_FragData is written under a
  // condition that never holds.
  const char* bodies[] = {
      " if (location.x > 2.0) gl_FragColor = vec4(1.0);\n",
      " if (location.x < 0.5) discard;\n gl_FragColor = vec4(2.0);\n",
      " // a comment continued by a backslash \\\n gl_FragColor = vec4(3.0);\n",
      "#if 0\n gl_FragColor = vec4(4.0);\n#endif\n",
      " if (location.x > 2.0) gl_FragData[0] = vec4(5.0);\n",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    GpuArray out(&context, "out_", 4, 2, nullptr, GL_RGBA32F_ARB);
    Kernel kernel(context, body, {});
    kernel.run(out);
    std::vector<float> result = readAll(out);
    for (int x = 0; x < 4; x++) {
      // Only the discard body writes anything. The centres of four texels lie at 0.125, 0.375,
      // 0.625 and 0.875, so texels 0 and 1 are discarded and 2 and 3 hold 2.0.
      float want = std::string(body).find("discard") != std::string::npos && x >= 2 ? 2.0f : 0.0f;
      EXPECT_EQ(result[4 * x], want) << "texel " << x;
      // The second row starts at texel 4, and + 3 takes the alpha, so both rows and both the first
      // and the last channel are looked at.
      EXPECT_EQ(result[4 * (4 + x) + 3], want) << "texel " << x << " of the top row";
    }
  }
}

TEST(KernelObject, RunsIntoAnyDestinationOfItsSize) {
  GpuContext context(contextKind);
  std::vector<float> a = ramp(4 * 3 * 2), b = ramp(4 * 3 * 2, -7);
  GpuArray x(&context, "x", 3, 2, a.data(), GL_RGBA32F_ARB);
  GpuArray other(&context, "other", 3, 2, b.data(), GL_RGBA32F_ARB);
  GpuArray first(&context, "first", 3, 2, nullptr, GL_RGBA32F_ARB);
  GpuArray second(&context, "second", 3, 2, nullptr, GL_RGBA32F_ARB);
  // Has to be in place before the kernel is made, or the shaders it creates would not be counted.
  CallCounter<PFNGLCREATESHADERPROC> compiles(shaderCreation());
  // No array is called src. The name is a placeholder that each run fills by position from the
  // list it is given, which is what lets one program serve several sources.
  Kernel twice(context, " gl_FragColor = 2.0 * texture2D(src, location) + k;\n", {"src"},
               "const float k = 0.5;\n");
  twice.run(first, {&x});
  twice.run(second, {&other});
  std::vector<float> doubledA, doubledB;
  // The same arithmetic on the CPU; doubling and adding a half are exact for these small values,
  // so the results can be compared with ==.
  for (float v : a) doubledA.push_back(2 * v + 0.5f);
  for (float v : b) doubledB.push_back(2 * v + 0.5f);
  EXPECT_EQ(readAll(first), doubledA);
  EXPECT_EQ(readAll(second), doubledB);
  EXPECT_EQ(compiles.calls, 2);  // one vertex and one fragment shader, once
  // The timing comes back as a value and nothing is printed.
  testing::internal::CaptureStdout();
  // Timing has to run the kernel, so `first` is read again afterwards to show that it still holds
  // the right result.
  double seconds = twice.time(first, {&x});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_GT(seconds, 0.0);
  EXPECT_EQ(readAll(first), doubledA);
}

TEST(Moves, EachHandleHandsOverItsNameAndTheMovedFromHoldsZero) {
  // A container such as std::vector moves its elements when it grows only if the move cannot
  // throw, or if there is no copy to fall back on; the promise is checked at compile time.
  static_assert(std::is_nothrow_move_constructible_v<Texture> &&
                std::is_nothrow_move_constructible_v<Framebuffer> &&
                std::is_nothrow_move_constructible_v<gpgpu::Program> &&
                std::is_nothrow_move_constructible_v<GpuArray> &&
                std::is_nothrow_move_constructible_v<Kernel>);
  GpuContext context(contextKind);
  std::vector<float> data = ramp(8);

  Texture texture(2, 1, data.data(), GL_RGBA32F_ARB);
  // Noted before the move, since the old handle no longer has it afterwards.
  GLuint name = texture.id;
  Texture moved(std::move(texture));
  EXPECT_EQ(texture.id, 0u);
  EXPECT_EQ(moved.id, name);
  // The move must hand the texture over and not delete it: GL still knows the name.
  EXPECT_TRUE(glIsTexture(name));

  Framebuffer framebuffer(&moved);
  GLuint fbo = framebuffer.id;
  Framebuffer fbMoved(std::move(framebuffer));
  EXPECT_EQ(framebuffer.id, 0u);
  EXPECT_EQ(fbMoved.id, fbo);
  // Reading through the moved framebuffer shows that it still has its texture attached, beyond
  // having the right number.
  EXPECT_EQ(readAll(fbMoved), data);

  {
    gpgpu::Program program(gpgpu::vertexSource(gpgpu::livingGl().api).c_str(),
                           gpgpu::kernelSource({}, "", " gl_FragColor = vec4(1.0);\n").c_str());
    GLhandleARB handle = program.handle();
    gpgpu::Program programMoved(std::move(program));
    EXPECT_EQ(program.handle(), 0u);
    // The program has one owner after the move, and the end of this scope destroys both objects
    // while the context still lives.
    EXPECT_EQ(programMoved.handle(), handle);
  }

  // Neighbours on both sides of the array to be moved, so that the check of the context's list can
  // tell a replacement in place from a removal followed by an append.
  GpuArray before(&context, "before", 2, 1, nullptr, GL_RGBA32F_ARB);
  GpuArray array(&context, "a", 2, 1, data.data(), GL_RGBA32F_ARB);
  GpuArray after(&context, "after", 2, 1, nullptr, GL_RGBA32F_ARB);
  // A GpuArray is both a Texture and a Framebuffer, and each base has an id, so the base must be
  // named.
  GLuint arrayTexture = array.Texture::id;
  GpuArray arrayMoved(std::move(array));
  EXPECT_EQ(array.Texture::id, 0u);
  EXPECT_EQ(array.Framebuffer::id, 0u);
  // The null context marks the moved-from array as belonging nowhere, and a read from it below is
  // refused with an Error.
  EXPECT_EQ(array.context, nullptr);
  EXPECT_EQ(arrayMoved.Texture::id, arrayTexture);
  // The framebuffer part points at the texture part of the same object. A member-by-member move
  // would leave it pointing into the old array.
  EXPECT_EQ(arrayMoved.target, static_cast<Texture*>(&arrayMoved));
  // The list holds addresses, so the move must swap in the new one, and at the same place.
  EXPECT_EQ(context.arrays, (std::vector<gpgpu::Array*>{&before, &arrayMoved, &after}));
  EXPECT_EQ(readAll(arrayMoved), data);
  float room[8];
  EXPECT_THROW(array.read(room, 2, 1, 0, 0), Error);

  // The moved array still answers to its name "a", which is how the kernel finds it.
  Kernel kernel(context, " gl_FragColor = texture2D(a, location) + 1.0;\n", {"a"});
  Kernel kernelMoved(std::move(kernel));
  EXPECT_EQ(kernel.program(), 0u);
  // A kernel without a program refuses to run; the moved one then computes as if nothing had
  // happened.
  EXPECT_THROW(kernel.run(after), Error);
  kernelMoved.run(after);
  std::vector<float> expected;
  for (float v : data) expected.push_back(v + 1);
  EXPECT_EQ(readAll(after), expected);
}

}  // namespace

namespace {

using gpgpu::Float4;
using gpgpu::ReduceOp;

// What NumPy gives: float64 sums, exact minima and maxima, NaN kept.
std::array<double, 4> reference(const std::vector<float>& data, std::size_t floats, ReduceOp op) {
  // One result for each channel, over the first `floats` values only. The data must hold at least
  // one whole texel, because minima and maxima start from its values.
  std::array<double, 4> r{};
  for (int c = 0; c < 4; c++) {
    // Starting from the first value counts it twice for a minimum or maximum, which changes
    // nothing; a sum has to start from zero.
    double acc = op == ReduceOp::SUM ? 0.0 : data[c];
    // Steps through one channel. Where the count ends inside a texel, the channels past it get one
    // value fewer: with 6 floats, channels 0 and 1 have two values and channels 2 and 3 have one.
    for (std::size_t i = c; i < floats; i += 4) {
      double v = data[i];
      // std::min and std::max give a result that depends on the order of their arguments when one
      // is NaN, so NaN is handled first and, once met, stays.
      if (std::isnan(v) || std::isnan(acc)) {
        acc = std::nan("");
      } else {
        acc = op == ReduceOp::SUM   ? acc + v
              : op == ReduceOp::MIN ? std::min(acc, v)
                                    : std::max(acc, v);
      }
    }
    r[c] = acc;
  }
  return r;
}

TEST(Reduce, EverySizeCountsEachTexelOnce) {
  GpuContext context(contextKind);
  gpgpu::Reducer reducer(context);
  // Passes over 4 x 4 blocks while the grid is larger than 256 x 256
  // texels, 8 x 8 after, each without the checks where the grid is a whole
  // number of blocks and every float counts: sizes on, below and above those
  // multiples, and the last floats left out as a one-dimensional array's
  // padding leaves them.
  struct Size {
    int w, h;
    // Need not be a whole number of texels: leaving out 7 drops the last texel and three channels
    // of the one before, and leaving out 3 keeps just the first channel of the last texel.
    std::size_t leftOut = 0;  // floats not counted at the end
  } sizes[] = {{1, 1},   {1, 9},     {9, 1},     {7, 5},     {1023, 1025},  {64, 3},  {64, 64},
               {65, 63}, {256, 256}, {257, 256}, {512, 512}, {600, 301, 7}, {8, 8, 3}};
  for (const Size& size : sizes) {
    std::size_t all = std::size_t(4) * size.w * size.h, n = all - size.leftOut;
    std::vector<float> data(all);
    // Ones would hide a texel counted twice in a sum only; a ramp with a
    // unique extreme at the last texel shows it in min and max too.
    for (std::size_t i = 0; i < all; i++) {
      // The multiplier scatters neighbouring values. All of them lie from 1 to just under 2, so
      // the 5 and -5 set below are the only extremes among the floats counted.
      data[i] = 1.0f + float((i * 2654435761u) % 1000) * 0.001f;
    }
    // The two extremes take the last two floats that count, so a pass that stops early loses them.
    // The smallest size has four floats, so both places exist.
    data[n - 1] = 5.0f;
    data[n - 2] = -5.0f;
    // Floats left out are larger and smaller than any counted.
    for (std::size_t i = n; i < all; i++) data[i] = i % 2 ? 100.0f : -100.0f;
    GpuArray array(&context, "a", size.w, size.h, data.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
    for (ReduceOp op : {ReduceOp::SUM, ReduceOp::MIN, ReduceOp::MAX}) {
      // A count of 0 asks for the whole array, which is why n is passed only where floats are left
      // out.
      Float4 got = reducer.reduce(array, op, size.leftOut ? n : 0);
      std::array<double, 4> want = reference(data, n, op);
      double texels = double(size.w) * size.h;
      for (int c = 0; c < 4; c++) {
        if (op == ReduceOp::SUM) {
          // About log2(texels) roundings, each at most half an ulp of a
          // partial sum no larger than the whole.
          double bound = (std::ceil(std::log2(texels)) + 1) * std::ldexp(std::fabs(want[c]), -24);
          EXPECT_NEAR(got[c], want[c], bound) << size.w << "x" << size.h << " channel " << c;
        } else {
          // A minimum or maximum picks one of the values and rounds nothing, so it must match
          // exactly.
          EXPECT_EQ(double(got[c]), want[c]) << size.w << "x" << size.h << " channel " << c;
        }
      }
    }
  }
}

// Results of passes are kept for reuse, limited both in number and by the pool's cap in bytes. The
// test overruns the limit, then shows that a size just met costs no new GL object, then that a cap
// of 0 keeps nothing.
TEST(Reduce, KeepsTheResultsOfItsLastSizesWithinThePoolsCap) {
  GpuContext context(contextKind);
  gpgpu::Reducer reducer(context);
  gpgpu::StoragePool& pool = context.gl().pool;
  // Widths whose first passes' results all differ: more sizes than are kept.
  for (int w = 9; w < 9 + 8 * 40; w += 8) {
    std::vector<float> data(std::size_t(4) * w * 3, 1.0f);
    GpuArray array(&context, "a", w, 3, data.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
    // Every float is 1, so each channel sums to the number of texels, exact in float32. The two
    // limits are checked after each reduction, not just at the end.
    EXPECT_EQ(reducer.reduce(array, ReduceOp::SUM)[0], float(w * 3)) << w;
    EXPECT_LE(reducer.scratchCount(), gpgpu::Reducer::KEPT_SCRATCH) << w;
    EXPECT_LE(reducer.scratchBytes(), pool.cap()) << w;
  }
  // The sizes met last are kept: reducing them again makes no GL object.
  std::vector<float> data(4 * 64 * 64, 2.0f);
  GpuArray same(&context, "same", 64, 64, data.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  // Fills the kept results for this size, so that the objects counted next already include them.
  reducer.reduce(same, ReduceOp::SUM);
  auto before = context.gl().countObjects(1 << 14);
  for (ReduceOp op : {ReduceOp::SUM, ReduceOp::MIN, ReduceOp::MAX}) {
    // All three operations share the results kept for this size: 64 x 64 twos sum to 8192, and
    // their minimum and maximum are 2.
    EXPECT_EQ(reducer.reduce(same, op)[0], op == ReduceOp::SUM ? 2.0f * 64 * 64 : 2.0f);
  }
  auto after = context.gl().countObjects(1 << 14);
  EXPECT_EQ(after.textures, before.textures);
  EXPECT_EQ(after.framebuffers, before.framebuffers);
  // A pool that may keep nothing: nor does the reducer between reductions.
  std::size_t cap = pool.cap();
  // With nothing allowed to stay, the reduction must still give the right answer from results it
  // makes and gives up again.
  pool.setCap(0);
  EXPECT_EQ(reducer.reduce(same, ReduceOp::MAX)[0], 2.0f);
  EXPECT_EQ(reducer.scratchCount(), 0u);
  // The pool is part of the GL state that contexts share, so the cap is put back for whoever uses
  // it next.
  pool.setCap(cap);
}

TEST(Reduce, NaNInfinityPaddingAndAMapBody) {
  GpuContext context(contextKind);
  gpgpu::Reducer reducer(context);
  float inf = std::numeric_limits<float>::infinity();
  // Three texels, read by channel: 1, inf, -1 sums to inf; 2, -inf, inf sums to NaN although no
  // input is NaN; 3, 5, 7 is an ordinary channel; NaN, 6, 8 must give NaN for every operation.
  std::vector<float> data = {1, 2, 3, std::nanf(""), inf, -inf, 5, 6, -1, inf, 7, 8};
  GpuArray a(&context, "a", 3, 1, data.data(), GL_RGBA32F_ARB);
  for (ReduceOp op : {ReduceOp::SUM, ReduceOp::MIN, ReduceOp::MAX}) {
    Float4 got = reducer.reduce(a, op);
    std::array<double, 4> want = reference(data, data.size(), op);
    for (int c = 0; c < 4; c++) {
      // NaN is not equal to itself, so it needs a check of its own.
      if (std::isnan(want[c])) {
        EXPECT_TRUE(std::isnan(got[c])) << gpgpu::reduceOpName(op) << " " << c << " " << got[c];
      } else {
        EXPECT_EQ(double(got[c]), want[c]) << gpgpu::reduceOpName(op) << " " << c;
      }
    }
  }
  // Only the first 6 floats: the NaN's channel and the padding past them are
  // not counted where they are left out.
  Float4 first = reducer.reduce(a, ReduceOp::SUM, 6);
  EXPECT_EQ(first[0], 1 + inf);
  EXPECT_EQ(first[1], 2 - inf);
  EXPECT_EQ(first[2], 3.0f);
  EXPECT_TRUE(std::isnan(first[3]));
  // Sum of squared differences of two arrays, with no array of its own.
  std::vector<float> u = ramp(4 * 5 * 3), v = ramp(4 * 5 * 3, 0.5f);
  GpuArray U(&context, "u", 5, 3, u.data(), GL_RGBA32F_ARB);
  GpuArray V(&context, "v", 5, 3, v.data(), GL_RGBA32F_ARB);
  gpgpu::Kernel squares(context,
                        " vec4 d = texture2D(u, location) - texture2D(v, location);\n"
                        " gl_FragColor = d * d;\n",
                        {"u", "v"});
  // A kernel has no size of its own, so the width and height are given here; for an array they
  // come with it.
  Float4 sum = reducer.reduce(squares, 5, 3, ReduceOp::SUM);
  // The two ramps differ by 0.5 everywhere, so each of the 15 texels adds 0.25 and the sum is
  // 3.75, with no rounding.
  for (int c = 0; c < 4; c++) EXPECT_EQ(sum[c], 15 * 0.25f);
}

// Host memory. A block read gives the array's own channels a texel, so a
// buffer of the shape's size holds it (each buffer here is exactly that
// size, for AddressSanitizer to catch a write past it in the sanitizer
// build): one channel for (H, W), three for an RGB array stored as RGBA on
// OpenGL ES, four with zeros for a one-dimensional array's padding. The
// Framebuffer's own read still gives four floats a texel.
TEST(HostMemory, BlockReadsGiveTheArraysOwnChannels) {
  GpuContext context(contextKind);
  using Shape = std::vector<std::size_t>;
  for (const Shape& shape : {Shape{3, 5}, Shape{3, 5, 1}, Shape{3, 5, 2}, Shape{3, 5, 3},
                             Shape{3, 5, 4}, Shape{4 * 1024 + 7}}) {
    GpuArray a(&context, "a", shape);
    // The grid tells how the shape is laid out in texels, and the expected values are worked out
    // from its width and channels, so one loop serves all the shapes.
    const gpgpu::TexelGrid grid = a.grid();
    const std::vector<float> values = ramp(int(grid.values), 1.0f);
    a.writeFloats(values);
    struct Block {
      // The whole grid first, then one row at the far end without its first and last texel, which
      // shows a read that ignores the offset or the row length.
      int x, y, width, height;
    } blocks[] = {{0, 0, grid.width, grid.height}, {1, grid.height - 1, grid.width - 2, 1}};
    for (const Block& b : blocks) {
      std::vector<float> expected;
      for (int row = b.y; row < b.y + b.height; row++) {
        for (int column = b.x; column < b.x + b.width; column++) {
          for (int c = 0; c < grid.channels; c++) {
            // Place of the channel in the array's values, row by row. The one-dimensional shape
            // has 4103 values in texels of four, so a place past the last value is padding and
            // must read as zero.
            std::size_t i = (std::size_t(row) * grid.width + column) * grid.channels + c;
            expected.push_back(i < grid.values ? values[i] : 0.0f);
          }
        }
      }
      std::vector<float> got(expected.size());
      a.read(got.data(), b.width, b.height, b.x, b.y);
      EXPECT_EQ(got, expected) << gpgpu::shapeText(shape) << " from (" << b.x << ", " << b.y << ")";
    }
  }
  const std::vector<float> grey = {1, 2, 3, 4, 5, 6};
  GpuArray a(&context, "a", Shape{2, 3}, grey);
  std::vector<float> rgba(4 * 6);
  // The cast picks the Framebuffer's read over the array's own, which would give one float a texel
  // here.
  static_cast<gpgpu::Framebuffer&>(a).read(rgba.data(), 3, 2, 0, 0);
  for (std::size_t t = 0; t < 6; t++) {
    // A single-channel texel read as RGBA has its value in red, zeros in green and blue, and 1 in
    // alpha.
    EXPECT_EQ(std::vector<float>(rgba.begin() + 4 * t, rgba.begin() + 4 * t + 4),
              (std::vector<float>{grey[t], 0, 0, 1}));
  }
}

// Every size-checked form with memory one value short (refused, naming the
// array, the count given and the count needed, before any memory is touched
// or any GL object made), exactly as long as needed, and longer (only what
// the call moves is read or written).
TEST(HostMemory, SizeCheckedFormsRefuseShortMemory) {
  GpuContext context(contextKind);
  using gpgpu::Element;
  using Shape = std::vector<std::size_t>;
  const float unset = -7.0f;
  // A read's memory: `given` values of `unset` (as T), checked after the call
  // against `expected` for the first values and `unset` for the rest, or
  // left whole when the call is refused.
  auto intoRoom = [&](std::size_t given, const auto& expected, const auto& call) {
    using T = typename std::decay_t<decltype(expected)>::value_type;
    std::vector<T> room(given, T(unset));
    try {
      call(room);
    } catch (const Error&) {
      // The room must be untouched when the call is refused. The error is then thrown on, because
      // the loop over the cases checks its kind and sentence.
      EXPECT_EQ(room, std::vector<T>(given, T(unset)));
      throw;
    }
    std::vector<T> want(expected);
    // Extends the expected values to the size of the room, so a write past the values asked for is
    // seen in the extra places.
    want.resize(given, T(unset));
    EXPECT_EQ(room, want);
  };
  const std::vector<float> fifteen = ramp(15, 1.0f), twentyFour = ramp(24, 1.0f);
  std::vector<std::uint8_t> bytes(18);
  for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = std::uint8_t(10 * i + 3);
  std::vector<std::uint16_t> halves(12);
  // From -2 to 3.5 in steps of a half, all exact in float16, so the bits can be compared after the
  // round trip.
  for (std::size_t i = 0; i < halves.size(); i++) halves[i] = gpgpu::halfFromFloat(0.5f * i - 2);
  GpuArray floats(&context, "floats", Shape{3, 5}, fifteen.data());
  GpuArray pairs(&context, "pairs", Shape{3, 5, 2});
  pairs.writeFloats(ramp(30, 1.0f).data());
  GpuArray photo(&context, "photo", Shape{2, 3, 3}, Element::UINT8, bytes.data());
  GpuArray colours(&context, "colours", Shape{2, 2, 3}, Element::FLOAT16);
  GpuArray nine(&context, "nine", Shape{9});  // three texels, the last with padding
  gpgpu::Texture texture(2, 2, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  gpgpu::Framebuffer framebuffer(&texture);
  texture.update(ramp(16, 1.0f).data());

  struct Case {
    const char* form;
    // The exact count the form takes. It is tried with one fewer, with exactly this many and with
    // three more.
    std::size_t needed;
    std::string refusal;  // for needed - 1
    // Gets the number of values to offer, and checks the contents itself when the form accepts
    // them.
    std::function<void(std::size_t given)> call;
  } cases[] = {
      {"Array(shape, floats)", 15,
       "cannot make the array 'a' of shape (3, 5) from 14 values: it takes 15",
       [&](std::size_t given) {
         std::vector<float> in = ramp(int(given), 1.0f);
         // With 18 values given, the three extra ones must not reach the array; the read below
         // compares the 15 that belong to it.
         GpuArray a(&context, "a", Shape{3, 5}, in);
         std::vector<float> out(15);
         a.readFloats(out.data());
         EXPECT_EQ(out, fifteen);
       }},
      {"Array(shape, uint8, bytes)", 18,
       "cannot make the array 'a' of shape (2, 3, 3) from 17 values: it takes 18",
       [&](std::size_t given) {
         std::vector<std::uint8_t> in(bytes);
         // Cuts the last byte off or adds filler, depending on the count. The filler 99 is in none
         // of the expected places, so a shifted copy would show.
         in.resize(given, 99);
         GpuArray a(&context, "a", Shape{2, 3, 3}, Element::UINT8, in);
         std::vector<std::uint8_t> out(18);
         a.readValues(out.data());
         EXPECT_EQ(out, bytes);
       }},
      {"Array(shape, float16, {pointer, count})", 10,
       "cannot make the array 'a' of shape (10,) from 9 values: it takes 10",
       [&](std::size_t given) {
         std::vector<std::uint16_t> in(halves);
         in.resize(given, 0x3c00);
         // The pointer and count form: the count, not the vector, tells how much memory there is.
         GpuArray a(&context, "a", Shape{10}, Element::FLOAT16, {in.data(), given});
         std::vector<std::uint16_t> out(10);
         a.readValues(out.data());
         EXPECT_EQ(out, std::vector<std::uint16_t>(halves.begin(), halves.begin() + 10));
       }},
      {"Array(width, height, floats, format)", 24,
       "cannot make the array 'a' of 3x2 texels (four floats a texel) from 23 floats: it takes 24",
       [&](std::size_t given) {
         std::vector<float> in = ramp(int(given), 1.0f);
         GpuArray a(&context, "a", 3, 2, in, GL_RGBA32F_ARB);
         std::vector<float> out(24);
         a.readFloats(out.data());
         EXPECT_EQ(out, twentyFour);
       }},
      {"writeValues(float16)", 12,
       "cannot write the array 'colours' of shape (2, 2, 3) from 11 values: it takes 12",
       [&](std::size_t given) {
         std::vector<std::uint16_t> in(halves);
         in.resize(given, 0x3c00);
         // Writes into an array shared by all three tries. The short one is refused, and each
         // accepted one must leave the same twelve values.
         colours.writeValues(in);
         std::vector<std::uint16_t> out(12);
         colours.readValues(out.data());
         EXPECT_EQ(out, halves);
       }},
      {"writeFloats({pointer, count}) of a padded grid", 9,
       "cannot write the array 'nine' of shape (9,) from 8 values: it takes 9",
       [&](std::size_t given) {
         std::vector<float> in = ramp(int(given), 1.0f);
         nine.writeFloats({in.data(), given});
         std::vector<float> out(12);
         // A one-dimensional array is stored four values a texel, so its three texels read back as
         // 12 floats, the nine written and three of padding.
         nine.read(out.data(), 3, 1, 0, 0);
         std::vector<float> want = ramp(9, 1.0f);
         want.resize(12, 0.0f);  // the padding stays zeros
         EXPECT_EQ(out, want);
       }},
      {"readValues(uint8, first, count)", 9,
       "cannot read 9 values of the array 'photo' into room for 8",
       [&](std::size_t given) {
         std::vector<std::uint8_t> want(bytes.begin() + 3, bytes.begin() + 12);
         // Starts at value 3 and takes 9 of the photo's 18, so the room is measured against the
         // values asked for and not against the whole array.
         intoRoom(given, want,
                  [&](std::vector<std::uint8_t>& room) { photo.readValues(room, 3, 9); });
       }},
      {"readFloats", 15, "cannot read 15 values of the array 'floats' into room for 14",
       [&](std::size_t given) {
         intoRoom(given, fifteen, [&](std::vector<float>& room) { floats.readFloats(room); });
       }},
      {"read(block) of two channels", 8,
       "cannot read 2x2 texels (8 floats) of the array 'pairs' into room for 7",
       [&](std::size_t given) {
         // Texels (1, 0), (2, 0), (1, 1), (2, 1) of rows of 5, two floats each.
         std::vector<float> want = {3, 4, 5, 6, 13, 14, 15, 16};
         // The list above holds places in the array counted from 1, and this turns each into the
         // value stored there: place 3 holds 1 + 0.25 * 2 = 1.5.
         for (float& v : want) v = 1.0f + 0.25f * (v - 1);
         intoRoom(given, want, [&](std::vector<float>& room) {
           // HostOut carries the pointer together with the room's length, which is what lets the
           // block read refuse seven floats.
           pairs.read(gpgpu::HostOut{room.data(), room.size()}, 2, 2, 1, 0);
         });
       }},
      {"Texture(width, height, floats)", 16,
       "cannot fill a 2x2 texture from 15 floats: it takes 16 (four a texel)",
       [&](std::size_t given) {
         std::vector<float> in = ramp(int(given), 1.0f);
         gpgpu::Texture t(2, 2, in, GL_RGBA32F_ARB, NO_MIPMAPS);
         // A texture has no read of its own here, so a framebuffer on it brings the contents back.
         gpgpu::Framebuffer f(&t);
         std::vector<float> out(16);
         f.read(out, 2, 2, 0, 0);
         EXPECT_EQ(out, ramp(16, 1.0f));
       }},
      {"Texture::update(floats)", 16,
       "cannot fill a 2x2 texture from 15 floats: it takes 16 (four a texel)",
       [&](std::size_t given) {
         gpgpu::Texture t(2, 2, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
         std::vector<float> in = ramp(int(given), 2.0f);
         t.update(in);
         gpgpu::Framebuffer f(&t);
         std::vector<float> out(16);
         f.read(out, 2, 2, 0, 0);
         EXPECT_EQ(out, ramp(16, 2.0f));
       }},
      {"Framebuffer::read", 16,
       "cannot read 2x2 texels into room for 15 floats: they take 16 (four a texel)",
       [&](std::size_t given) {
         intoRoom(given, ramp(16, 1.0f),
                  [&](std::vector<float>& room) { framebuffer.read(room, 2, 2, 0, 0); });
       }},
  };
  for (const Case& c : cases) {
    for (std::size_t given : {c.needed - 1, c.needed, c.needed + 3}) {
      SCOPED_TRACE(std::string(c.form) + ", " + std::to_string(given) + " given");
      // Taken anew for each try, after the shared arrays exist, so that any array or texture left
      // by a refused call shows as a difference.
      const std::size_t arrays = context.arrays.size();
      const auto objects = context.gl().countObjects(1 << 14);
      try {
        c.call(given);
        // Reached only if the call was accepted, which must not happen with one value too few.
        EXPECT_GE(given, c.needed) << "accepted";
      } catch (const Error& error) {
        // The other side of the same rule: only the short count may be refused, and the message
        // then shows what the form objected to.
        EXPECT_EQ(given, c.needed - 1) << error.what();
        EXPECT_EQ(error.kind(), ErrorKind::MISUSE);
        EXPECT_EQ(std::string(error.what()), c.refusal);
        EXPECT_EQ(context.arrays.size(), arrays);
        EXPECT_EQ(context.gl().countObjects(1 << 14).textures, objects.textures);
      }
    }
  }
}

// Memory of another element than the array's and null memory are refused
// with the float forms' sentences; nothing is made or read. A block read
// gives floats of every element, as a kernel reads them.
TEST(HostMemory, OtherElementsAndNullMemoryAreRefused) {
  GpuContext context(contextKind);
  using gpgpu::Element;
  using Shape = std::vector<std::size_t>;
  GpuArray single(&context, "single", Shape{2, 2});
  GpuArray half(&context, "half", Shape{2, 2}, Element::FLOAT16);
  GpuArray bytes(&context, "bytes", Shape{2, 2}, Element::UINT8);
  std::vector<float> four(4);
  std::vector<std::uint8_t> fourBytes(4);
  // A typed null, so that the form knows it is offered floats. The count of 4 beside it below is
  // right for the shape, which leaves the null as the only reason to refuse.
  const float* none = nullptr;
  struct Case {
    std::string sentence;
    std::function<void()> call;
  } cases[] = {
      {"cannot make the float16 array 'a' from floats: its values are float16",
       [&] {
         GpuArray(&context, "a", Shape{2, 2}, Element::FLOAT16, four);
       }},
      {"cannot make the float32 array 'a' from uint8 values: its values are float32",
       [&] {
         GpuArray(&context, "a", Shape{2, 2}, fourBytes);
       }},
      {"cannot make the array 'a' of 2x1 texels from uint8 values: it takes floats, four a texel",
       [&] { GpuArray(&context, "a", 2, 1, fourBytes, GL_RGBA8); }},
      {"cannot make the array 'a' of shape (2, 2) from no memory (null)",
       [&] {
         GpuArray(&context, "a", Shape{2, 2}, {none, 4});
       }},
      {"cannot write the float32 array 'single' from uint8 values: its values are float32",
       [&] { single.writeValues(fourBytes); }},
      {"cannot write floats of the uint8 array 'bytes': its values are uint8",
       [&] { bytes.writeFloats(four); }},
      {"cannot read floats of the uint8 array 'bytes': its values are uint8",
       [&] { bytes.readValues(four); }},
      {"cannot read uint8 values of the float32 array 'single': its values are float32",
       [&] { single.readValues(fourBytes); }},
      {"cannot read a block of the array 'bytes' into uint8 memory: a block read gives float32 "
       "values",
       [&] { bytes.read(fourBytes, 2, 2, 0, 0); }},
      {"cannot fill a 2x1 texture from uint8 values: it takes floats, four a texel",
       [&] { gpgpu::Texture(2, 1, fourBytes, GL_RGBA32F_ARB); }},
      {"cannot read 1x1 texels into uint8 values: a framebuffer gives floats, four a texel",
       [&] { static_cast<gpgpu::Framebuffer&>(bytes).read(fourBytes, 1, 1, 0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::MISUSE);
      EXPECT_EQ(std::string(error.what()), c.sentence);
    }
  }
  // Only the three arrays made at the top are left; none of the refused constructors has entered
  // one in the context.
  EXPECT_EQ(context.arrays.size(), 3u);
}

// The first arrays' block read gives floats of any element: a float16 value
// as itself, a byte k as k / 255, on every API.
TEST(HostMemory, BlockReadsWidenFloat16AndBytes) {
  GpuContext context(contextKind);
  using Shape = std::vector<std::size_t>;
  // The last is the smallest float16 above zero, a subnormal, which a conversion that flushes such
  // values would turn into 0.
  const std::vector<std::uint16_t> halves = {gpgpu::halfFromFloat(0.5f),
                                             gpgpu::halfFromFloat(-2.25f),
                                             gpgpu::halfFromFloat(1000.0f), 0x0001};
  const std::vector<std::uint8_t> bytes = {0, 51, 128, 255};
  GpuArray half(&context, "half", Shape{2, 2}, gpgpu::Element::FLOAT16, halves);
  GpuArray byte(&context, "byte", Shape{2, 2}, gpgpu::Element::UINT8, bytes);
  std::vector<float> out(4);
  half.read(out, 2, 2, 0, 0);
  EXPECT_EQ(out, (std::vector<float>{0.5f, -2.25f, 1000.0f, gpgpu::floatFromHalf(0x0001)}));
  byte.read(out, 2, 2, 0, 0);
  // 51 / 255 is 0.2 and 128 / 255 a little more than a half. The comparison is exact, so the
  // values read must be the nearest floats to the quotients.
  EXPECT_EQ(out, (std::vector<float>{0.0f, 51 / 255.0f, 128 / 255.0f, 1.0f}));
}

}  // namespace
