// The rules of a kernel call, as the library decides them for every front
// end: mistakes refused before GL builds anything, one-dimensional padding
// kept zero, and a call placed in a larger computation reading the pass
// numbers and whole-array places of one call on the whole array.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rules/dialect.h"
#include "rules/calls.h"
#include "lib/kernel.h"
#include "classic/global_names.h"
#include "classic/site.h"
#include "rules/names.h"
#include "rules/params.h"
#include "lib/reduce.h"
#include "classic/global_names.h"
#include "tests/gl_support.h"
#include "tests/misuse.h"

namespace {

using gpgpu::Error;
using gpgpu::ErrorKind;
using gpgpu::Kernel;
using gpgpu::KernelOptions;
using gpgpu::ParamType;

// The floats past a one-dimensional array's length are zeros before every
// pass: a body that reads its right neighbour, iterated, sees zeros there.
TEST(Contract, PaddingIsZeroBeforeEveryPass) {
  GpuContext context(contextKind);
  std::vector<float> data(10);
  for (int i = 0; i < 10; i++) data[i] = float(i);
  GpuArray x(&context, "x", {10}, data.data());
  GpuArray next(&context, "next", {10});
  KernelOptions options;
  Kernel step(context,
              " vec2 dx = vec2(xScale.x, 0.0); vec4 v = texture2D(x, location);"
              " vec4 n = texture2D(x, location + dx);\n"
              " gl_FragColor = vec4(v.g, v.b, v.a, n.r) + 1.0;\n",
              {"x"}, options);
  step.iterate({&next}, {&x}, 4, {&x});
  // The same passes on the host: 12 floats, the last two zero before each.
  std::vector<float> p(12, 0.0f);
  std::copy(data.begin(), data.end(), p.begin());
  for (int pass = 0; pass < 4; pass++) {
    std::vector<float> q(12);
    for (int t = 0; t < 3; t++) {
      int right = std::min(t + 1, 2);  // the edge texel clamps
      for (int c = 0; c < 3; c++) q[4 * t + c] = p[4 * t + c + 1] + 1;
      q[4 * t + 3] = p[4 * right] + 1;
    }
    q[10] = q[11] = 0;
    p = q;
  }
  std::vector<float> result(10, -1);
  next.readFloats(result.data());
  EXPECT_EQ(result, std::vector<float>(p.begin(), p.begin() + 10));
  EXPECT_EQ(result, (std::vector<float>{8, 9, 10, 11, 12, 13, 4, 3, 2, 1}));
  std::vector<float> grid = readAll(next);
  EXPECT_EQ(grid[10], 0.0f);
  EXPECT_EQ(grid[11], 0.0f);
}

// A whole array computed in blocks with their places gives what one call on
// the whole array gives, bit for bit, for a body that reads passNumber and
// the whole-array built-ins.
TEST(Contract, BlocksWithTheirPlaceEqualTheWholeArray) {
  GpuContext context(contextKind);
  const int W = 37, H = 23;
  std::vector<float> zeros(4 * W * H, 0.0f);
  KernelOptions options;
  Kernel step(context,
              " vec4 v = texture2D(u, location);\n"
              " gl_FragColor = v + vec4(float(passNumber), wholeTexel.x, wholeTexel.y,"
              " wholeSize.x * 0.001 + wholeSize.y);\n",
              {"u"}, options);
  GpuArray whole(&context, "u", W, H, zeros.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray wholeOut(&context, "w", W, H, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  step.iterate({&wholeOut}, {&whole}, 3, {&whole}, {}, {}, false, {4, 0, 0, 0, 0});
  std::vector<float> expected = readAll(wholeOut);
  // Blocks of 16 x 16 that do not divide the array, each starting at pass 4.
  for (int y0 = 0; y0 < H; y0 += 16) {
    for (int x0 = 0; x0 < W; x0 += 16) {
      int w = std::min(16, W - x0), h = std::min(16, H - y0);
      std::vector<float> block(4 * w * h, 0.0f);
      GpuArray in(&context, "u", w, h, block.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
      GpuArray out(&context, "o", w, h, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
      step.iterate({&out}, {&in}, 3, {&in}, {}, {}, false, {4, x0, y0, W, H});
      std::vector<float> got = readAll(out);
      for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
          for (int c = 0; c < 4; c++) {
            ASSERT_EQ(got[4 * (y * w + x) + c], expected[4 * ((y0 + y) * W + x0 + x) + c])
                << "texel " << x0 + x << ", " << y0 + y << " channel " << c;
          }
        }
      }
    }
  }
  // Passes 4, 5 and 6 added up, and the texel's own column.
  EXPECT_EQ(expected[0], 4.0f + 5 + 6);
  EXPECT_EQ(expected[4 * (2 * W + 5) + 1], 3.0f * 5);
}

// A state kernel's outputs take their inputs' names: the body reads u and v
// and writes their next values as out_u and out_v, and iterates as the same
// body with outputs of other names; without stateOutputs the names clash.
TEST(Contract, AStateKernelWritesItsInputsNextValues) {
  GpuContext context(contextKind);
  const int W = 9, H = 7;
  std::vector<float> u0 = ramp(4 * W * H), v0 = ramp(4 * W * H, -3.0f);
  auto body = [](const std::string& u, const std::string& v) {
    std::string reads =
        " vec2 dx = vec2(uScale.x, 0.0);\n"
        " vec4 a = texture2D(u, location), b = texture2D(v, location + dx);\n";
    return reads + " out_" + u + " = 0.5 * a + b;\n out_" + v + " = a - 0.25 * b;\n";
  };
  KernelOptions state;
  state.outputs = {"u", "v"};
  state.stateOutputs = true;
  Kernel named(context, body("u", "v"), {"u", "v"}, state);
  KernelOptions other;
  other.outputs = {"u2", "v2"};
  Kernel apart(context, body("u2", "v2"), {"u", "v"}, other);
  std::vector<std::vector<float>> results;
  for (Kernel* kernel : {&named, &apart}) {
    GpuArray u(&context, "u", W, H, u0.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
    GpuArray v(&context, "v", W, H, v0.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
    GpuArray nu(&context, "nu", W, H, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
    GpuArray nv(&context, "nv", W, H, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
    kernel->iterate({&nu, &nv}, {&u, &v}, 5, {&u, &v});
    results.push_back(readAll(nu));
    results.push_back(readAll(nv));
  }
  EXPECT_EQ(results[0], results[2]);
  EXPECT_EQ(results[1], results[3]);
  EXPECT_NE(results[0], u0);
  // A state kernel still cannot sample the array a pass writes.
  GpuArray u(&context, "u", W, H, u0.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray v(&context, "v", W, H, v0.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray nv(&context, "nv", W, H, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  EXPECT_EQ(misuseOf([&] {
              named.run({&u, &nv}, {&u, &v});
            }),
            "the kernel into 'u' samples 'u' itself; a pass cannot read the array it writes "
            "(read a copy of it instead)");
  struct Case {
    std::vector<std::string> outputs;
    std::vector<gpgpu::Parameter> parameters;
    bool stateOutputs;
    std::string sentence;
  } cases[] = {
      {{"u", "v"}, {}, false, "the name 'u' is given twice (as an input and an output)"},
      {{"u", "u"}, {}, true, "the name 'u' is given twice (as two outputs)"},
      {{"w", "w"}, {}, true, "the name 'w' is given twice (as two outputs)"},
      {{"k"},
       {{"k", ParamType::FLOAT}},
       true,
       "the name 'k' is given twice (as a parameter and an output)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(misuseOf([&] {
                gpgpu::checkKernelNames({"u", "v"}, c.parameters, c.outputs, c.stateOutputs);
              }),
              c.sentence);
  }
}

// Which output feeds which input, by name: an index for each output, and
// each mistake refused with its own sentence.
TEST(Calls, FeedbackPairs) {
  const std::vector<std::string> outputs = {"p", "q"}, inputs = {"x", "y", "z"};
  using Pairs = gpgpu::FeedbackPairs;
  EXPECT_EQ(gpgpu::pairFeedback(outputs, inputs, Pairs{{"q", "x"}, {"p", "z"}}),
            (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(gpgpu::pairFeedback(outputs, inputs, Pairs{{"q", "y"}}),
            (std::vector<std::size_t>{gpgpu::NO_FEEDBACK, 1}));
  const std::pair<Pairs, std::string> refused[] = {
      {{}, "an iteration feeds at least one output back into an input"},
      {{{"r", "x"}}, "'r' is not an output of the kernel (its outputs: 'p', 'q')"},
      {{{"p", "w"}}, "'w' is not an input of the kernel (its inputs: 'x', 'y', 'z')"},
      {{{"p", "x"}, {"p", "y"}}, "the output 'p' already feeds an input"},
      {{{"q", "x"}, {"p", "x"}},
       "the kernel's outputs 'p' and 'q' both feed back into one array; each output feeds a "
       "different one"},
  };
  for (const auto& [pairs, sentence] : refused) {
    EXPECT_EQ(misuseOf([&] { gpgpu::pairFeedback(outputs, inputs, pairs); }), sentence);
  }
  EXPECT_EQ(misuseOf([] {
              gpgpu::pairFeedback({"p"}, {}, {{"p", "x"}});
            }),
            "'x' is not an input of the kernel (its inputs: none)");
}

TEST(Calls, PassCounts) {
  EXPECT_EQ(misuseOf([] { gpgpu::checkPasses(1); }), "no error");
  EXPECT_EQ(misuseOf([] { gpgpu::checkPasses(3, INT_MAX - 2); }), "no error");
  EXPECT_EQ(misuseOf([] { gpgpu::checkPasses(0); }), "an iteration runs at least one pass, not 0");
  EXPECT_EQ(misuseOf([] { gpgpu::checkPasses(-2, 5); }),
            "an iteration runs at least one pass, not -2");
  EXPECT_EQ(misuseOf([] { gpgpu::checkPasses(4, INT_MAX - 2); }),
            "passes 2147483645 to 2147483645 + 3 go past the largest pass number, 2147483647");
}

// The limits as plain numbers: each is reached, and one past it refused.
TEST(Calls, GlLimits) {
  const gpgpu::GlLimits limits{16, 2, 3};
  using T = std::vector<gpgpu::Texels>;
  auto check = [&](T inputs, T outputs) {
    return misuseOf([&] { gpgpu::checkLimits(limits, inputs, outputs); });
  };
  T in = {{"a", 16, 16}, {"b", 1, 16}}, out = {{"p", 16, 1}, {"q", 4, 4}, {"r", 4, 4}};
  EXPECT_EQ(check(in, out), "no error");
  EXPECT_EQ(check({{"a", 17, 1}}, out),
            "input 'a' is 17x1 texels; this OpenGL's GL_MAX_TEXTURE_SIZE is 16");
  EXPECT_EQ(check(in, {{"p", 2, 17}}),
            "output 'p' is 2x17 texels; this OpenGL's GL_MAX_TEXTURE_SIZE is 16");
  EXPECT_EQ(check({{"a", 1, 1}, {"b", 1, 1}, {"c", 1, 1}}, out),
            "the kernel has 3 inputs; a pass on this OpenGL samples at most 2 arrays "
            "(GL_MAX_TEXTURE_IMAGE_UNITS)");
  EXPECT_EQ(check(in, {{"p", 1, 1}, {"q", 1, 1}, {"r", 1, 1}, {"s", 1, 1}}),
            "the kernel has 4 outputs; this OpenGL draws 3 at once (GL_MAX_DRAW_BUFFERS)");
}

// A new output: like the input it feeds, else of the shape given or like
// the first input; the element given wins; cleared unless every texel is written.
TEST(Calls, NewOutputs) {
  using gpgpu::Edge;
  using gpgpu::Element;
  using Shape = std::vector<std::size_t>;
  const gpgpu::ArrayLike first{"x", {4, 6, 2}, Element::FLOAT16, Edge::WRAP};
  const gpgpu::ArrayLike fed{"s", {3, 5}, Element::UINT8, Edge::MIRROR};
  struct Case {
    std::optional<gpgpu::ArrayLike> fed;
    std::optional<Shape> shape;
    std::optional<gpgpu::ArrayLike> first;
    std::optional<Element> element;
    Shape madeShape;
    Element madeElement;
    Edge madeEdge;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, first, std::nullopt, {4, 6, 2}, Element::FLOAT16, Edge::WRAP},
      {fed, Shape{8}, first, std::nullopt, {3, 5}, Element::UINT8, Edge::MIRROR},
      {std::nullopt, Shape{8}, first, std::nullopt, {8}, Element::FLOAT16, Edge::CLAMP},
      {std::nullopt,
       Shape{2, 2},
       std::nullopt,
       std::nullopt,
       {2, 2},
       Element::FLOAT32,
       Edge::CLAMP},
      {fed, std::nullopt, first, Element::FLOAT32, {3, 5}, Element::FLOAT32, Edge::MIRROR},
  };
  for (const Case& c : cases) {
    for (bool writesAll : {false, true}) {
      gpgpu::NewOutput made = gpgpu::newOutput(writesAll, c.fed, c.shape, c.first, c.element);
      EXPECT_EQ(made.shape, c.madeShape);
      EXPECT_EQ(made.element, c.madeElement);
      EXPECT_EQ(made.edge, c.madeEdge);
      EXPECT_EQ(made.clear, !writesAll);
    }
  }
  EXPECT_EQ(misuseOf([] {
              gpgpu::newOutput(true, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
            }),
            "the kernel reads no array, so a new output needs a shape");
}


}  // namespace

namespace {

// One body text on every GL API: the names of GLSL 1.10 are mapped token by
// token, never inside comments or other identifiers, so each of these
// computes 2 * x + 1 wherever it runs (the suite runs on each API).
TEST(Dialect, OneBodyTextOnEveryApi) {
  GpuContext context(contextKind);
  const float data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  GpuArray x(&context, "x", 2, 1, data, GL_RGBA32F_ARB);
  GpuArray y(&context, "y", 2, 1, nullptr, GL_RGBA32F_ARB);
  const char* bodies[] = {
      " gl_FragColor = 2.0 * texture2D(x, location) + 1.0;\n",
      " // gl_FragColor = vec4(9.0); texture2D in a comment\n"
      " gl_FragColor = 2.0 * texture2D(x, location) + 1.0; /* gl_FragData[0] */\n",
      " vec4 my_gl_FragColor = texture2D(x, location);\n vec4 texture2Dish = vec4(1.0);\n"
      " gl_FragColor = 2.0 * my_gl_FragColor + texture2Dish;\n",
      "#define RESULT gl_FragColor\n#define READ(a) texture2D(a, location)\n"
      " RESULT = 2.0 * READ(x) + 1.0;\n",
      " gl_FragData[0] = 2.0 * texture2D(x, location) + 1.0;\n",
      " float one = 1.0e0;\n gl_FragColor = 2.0 * texture2D(x, location) + one;\n",
      // GLSL 1.10 has these in vertex shaders only: an extension gives them
      // to the compatibility profile's fragment shaders.
      " gl_FragColor = 2.0 * texture2DLod(x, location, 0.0) + 1.0;\n",
      " gl_FragColor = 2.0 * texture2DProjLod(x, vec3(2.0 * location, 2.0), 0.0) + 1.0;\n",
  };
  // The compatibility profile's newer GLSL maps the text as the other APIs do.
  std::vector<std::string> versions = {""};
  if (gpgpu::livingGl().api == gpgpu::GlApi::COMPAT) versions = {"", "1.30", "1.50", "newest"};
  for (const std::string& glsl : versions) {
    for (const char* body : bodies) {
      SCOPED_TRACE(body + (" glsl " + glsl));
      KernelOptions options;
      options.glsl = glsl;
      Kernel kernel(context, body, {"x"}, options);
      kernel.run(y, {&x});
      std::vector<float> got = readAll(y);
      for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], 2 * data[i] + 1) << i;
    }
  }
  // A body in the newer dialect on purpose, where the API speaks it.
  if (gpgpu::livingGl().api != gpgpu::GlApi::COMPAT) {
    KernelOptions named;
    named.outputs = {"twice"};
    Kernel newer(context, " out_twice = 2.0 * texture(x, location) + 1.0;\n", {"x"}, named);
    newer.run({&y}, {&x});
    std::vector<float> got = readAll(y);
    for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], 2 * data[i] + 1) << i;
  }
}

// GLSL 1.30 on the compatibility profile: integer and bit operations, round
// and textureSize, exact against the same arithmetic on the host; refused on
// the other APIs, whose GLSL is their own, and for a version GLSL lacks.
TEST(Dialect, NewerGlslOnTheCompatibilityProfile) {
  GpuContext context(contextKind);
  std::vector<float> data(4 * 3);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = float(i) * 1.7f + 0.2f;
  GpuArray x(&context, "x", 3, 1, data.data(), GL_RGBA32F_ARB);
  GpuArray y(&context, "y", 3, 1, nullptr, GL_RGBA32F_ARB);
  const char* body =
      " ivec4 i = ivec4(round(texture2D(x, location)));\n"
      " int b = ((i.x & 6) | (i.y << 2)) ^ (i.z >> 1);\n"
      " gl_FragColor = vec4(float(b), float(i.w % 5), float(textureSize(x, 0).x), 0.0);\n";
  KernelOptions options;
  options.glsl = "1.30";
  if (gpgpu::livingGl().api != gpgpu::GlApi::COMPAT) {
    EXPECT_EQ(misuseOf([&] { Kernel(context, body, {"x"}, options); }),
              std::string("the kernel asks for GLSL '1.30'; a kernel's GLSL is chosen on the "
                          "compatibility profile only, and ") +
                  gpgpu::glApiTitle(gpgpu::livingGl().api) + " kernels are " +
                  gpgpu::dialectTitle(gpgpu::livingGl().api));
    return;
  }
  for (const char* glsl : {"1.30", "1.50", "newest"}) {
    SCOPED_TRACE(glsl);
    options.glsl = glsl;
    Kernel kernel(context, body, {"x"}, options);
    kernel.run(y, {&x});
    std::vector<float> got = readAll(y);
    for (int t = 0; t < 3; t++) {
      int i[4];
      for (int c = 0; c < 4; c++) i[c] = int(std::lround(data[4 * t + c]));
      EXPECT_EQ(got[4 * t], float(((i[0] & 6) | (i[1] << 2)) ^ (i[2] >> 1))) << t;
      EXPECT_EQ(got[4 * t + 1], float(i[3] % 5)) << t;
      EXPECT_EQ(got[4 * t + 2], 3.0f) << t;
    }
  }
  options.glsl = "2.00";
  EXPECT_EQ(misuseOf([&] { Kernel(context, body, {"x"}, options); }),
            "'2.00' is not a GLSL version a kernel may ask for: give 1.10, 1.30, 1.40, 1.50, "
            "3.30, 4.00, 4.10, 4.20, 4.30, 4.40, 4.50, 4.60 or newest");
  // The rule on the GL strings of other contexts: an older GLSL, a newer one.
  try {
    gpgpu::glslChosen("1.30", gpgpu::GlApi::COMPAT, "1.20");
    ADD_FAILURE() << "chosen";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::MISSING_FEATURE);
    EXPECT_EQ(std::string(error.what()),
              "the kernel asks for GLSL 1.30, and this OpenGL (compatibility profile) offers "
              "GLSL 1.20 (GL_SHADING_LANGUAGE_VERSION)");
  }
  EXPECT_EQ(gpgpu::glslChosen("newest", gpgpu::GlApi::COMPAT, "1.20"), 0);
  EXPECT_EQ(gpgpu::glslChosen("newest", gpgpu::GlApi::COMPAT, "4.60 NVIDIA"), 460);
  EXPECT_EQ(gpgpu::glslChosen("1.10", gpgpu::GlApi::COMPAT, "4.50"), 0);
  EXPECT_EQ(gpgpu::glslChosen("", gpgpu::GlApi::GLES, "OpenGL ES GLSL ES 3.20"), 0);
}

// Every sentence names what the caller named: an array by its own name, an
// array made with no name (as Python's) by its shape and element or by the
// kernel's name for it, the caller's own line of a body, a thread as
// pthread names it.
TEST(Messages, EachNamesWhatTheCallerNamed) {
  GpuContext context(contextKind);
  const int side = gpgpu::livingGl().maxTextureSize;
  gpgpu::Array unnamed(&context, "", {1, 2, 4});
  gpgpu::Array named(&context, "img", {1, 2, 4});
  gpgpu::Array tall(&context, "", {2, 1, 4});
  Kernel copy(context, " gl_FragColor = texture2D(img, location);\n", {"img"});
  KernelOptions parameters;
  parameters.parameters = {{"g", ParamType::FLOAT}};
  auto any = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const Error& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string sentence;  // the whole sentence, or with `start` the part it starts with
    bool start;
  } cases[] = {
      {"an unnamed output that is its input", [&] { copy.run(unnamed, {&unnamed}); },
       "the kernel into 'result' samples 'img' itself; a pass cannot read the array it writes "
       "(read a copy of it instead)",
       false},
      {"a named output that is its input", [&] { copy.run(named, {&named}); },
       "the kernel into 'img' samples 'img' itself; a pass cannot read the array it writes "
       "(read a copy of it instead)",
       false},
      {"an output on another grid than its input", [&] { copy.run(tall, {&named}); },
       "the output 'result' is on a 1x2 texel grid and its input 'img' on 2x1; a pass writes "
       "outputs of its inputs' grid: give an output on 2x1, or name 'img' for resampling to "
       "sample it over the output (nearest texel)",
       false},
      {"an unnamed array too large",
       [&] {
         gpgpu::Array(&context, "", {1, std::size_t(side) + 1, 4});
       },
       "OpenGL cannot make a float32 array of shape (1, " + std::to_string(side + 1) + ", 4) (" +
           std::to_string(side + 1) + "x1 texels, ",
       true},
      {"a misspelt input",
       [&] {
         Kernel(context, " gl_FragColor = g * texture2D(photo, location);\n", {"foto"}, parameters);
       },
       "a GLSL shader did not build: kernel body line 1 (", true},
      {"a missing ; in a one-line body", [&] { Kernel(context, "gl_FragColor = vec4(1.0)", {}); },
       "a GLSL shader did not build: kernel body line 1, at its end (", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string said = any(c.call);
    if (c.start) {
      EXPECT_EQ(said.substr(0, c.sentence.size()), c.sentence) << said;
    } else {
      EXPECT_EQ(said, c.sentence);
    }
    EXPECT_EQ(said.find("''"), std::string::npos) << said;
    EXPECT_EQ(said.find("0:2("), std::string::npos) << said;
  }
  const std::string misspelt = any([&] {
    Kernel(context, " gl_FragColor = g * texture2D(photo, location);\n", {"foto"}, parameters);
  });
  const std::string declared = "; the kernel declares the input 'foto' and the parameter 'g'";
  EXPECT_EQ(misspelt.substr(misspelt.size() - declared.size()), declared) << misspelt;
  // A thread the caller named, and the one the context is current on.
  std::string fromWorker;
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "worker");
    fromWorker = misuseOf([&] { copy.run(named, {&unnamed}); });
  });
  worker.join();
  EXPECT_EQ(fromWorker.rfind("the GL context is used from thread 'worker', and it is current on "
                             "the main thread (the process's ",
                             0),
            0u)
      << fromWorker;
}

}  // namespace

namespace {

// Names for the matrix below, each with what the library says of it in
// every role ("the input name 'NAME' " and this), or "" for a name that
// builds and runs.
std::vector<std::pair<std::string, std::string>> nameTable() {
  std::vector<std::pair<std::string, std::string>> table;
  const std::string reserved = "is a reserved GLSL word";
  // The keywords and reserved words of GLSL 1.10, 3.30 through 4.60 and ES
  // 3.00, types among them.
  for (const char* word : {"attribute",
                           "const",
                           "uniform",
                           "varying",
                           "buffer",
                           "shared",
                           "coherent",
                           "volatile",
                           "restrict",
                           "readonly",
                           "writeonly",
                           "atomic_uint",
                           "layout",
                           "centroid",
                           "flat",
                           "smooth",
                           "noperspective",
                           "patch",
                           "sample",
                           "invariant",
                           "precise",
                           "break",
                           "continue",
                           "do",
                           "for",
                           "while",
                           "switch",
                           "case",
                           "default",
                           "if",
                           "else",
                           "subroutine",
                           "in",
                           "out",
                           "inout",
                           "int",
                           "void",
                           "bool",
                           "true",
                           "false",
                           "float",
                           "double",
                           "discard",
                           "return",
                           "uint",
                           "lowp",
                           "mediump",
                           "highp",
                           "precision",
                           "struct",
                           "common",
                           "partition",
                           "active",
                           "asm",
                           "class",
                           "union",
                           "enum",
                           "typedef",
                           "template",
                           "this",
                           "resource",
                           "goto",
                           "inline",
                           "noinline",
                           "public",
                           "static",
                           "extern",
                           "external",
                           "interface",
                           "long",
                           "short",
                           "half",
                           "fixed",
                           "unsigned",
                           "superp",
                           "input",
                           "output",
                           "hvec2",
                           "hvec3",
                           "hvec4",
                           "fvec2",
                           "fvec3",
                           "fvec4",
                           "filter",
                           "sizeof",
                           "cast",
                           "namespace",
                           "using",
                           "packed",
                           "row_major",
                           "main",
                           "vec2",
                           "vec4",
                           "ivec3",
                           "bvec2",
                           "uvec4",
                           "dvec3",
                           "mat2",
                           "mat4x3",
                           "dmat3x2",
                           "samplerExternalOES"}) {
    table.emplace_back(word, reserved);
  }
  // Every sampler and image type, from how GLSL builds their names.
  for (const char* prefix : {"", "i", "u"}) {
    for (const char* shape : {"1D", "1DArray", "2D", "2DArray", "2DRect", "2DMS", "2DMSArray", "3D",
                              "Cube", "CubeArray", "Buffer"}) {
      table.emplace_back(std::string(prefix) + "sampler" + shape, reserved);
      table.emplace_back(std::string(prefix) + "image" + shape, reserved);
    }
  }
  for (const char* shape : {"1D", "1DArray", "2D", "2DArray", "2DRect", "Cube", "CubeArray"}) {
    table.emplace_back(std::string("sampler") + shape + "Shadow", reserved);
  }
  for (const char* shape : {"1D", "2D", "1DArray", "2DArray"}) {
    table.emplace_back(std::string("image") + shape + "Shadow", reserved);
  }
  table.emplace_back("sampler3DRect", reserved);
  // GLSL 1.10's texture functions, which the newer dialects rename (the 2D
  // ones) or lack; their newer names are the kernel's own.
  for (const char* function :
       {"texture1D",        "texture1DProj",      "texture1DLod",     "texture2D",
        "texture2DProj",    "texture2DLod",       "texture2DProjLod", "texture3D",
        "texture3DProjLod", "textureCube",        "textureCubeLod",   "shadow1D",
        "shadow2D",         "shadow2DProj",       "shadow2DLod",      "shadow2DProjLod",
        "texture2DGradARB", "textureCubeGradARB", "texture2DRect",    "shadow2DRectProj"}) {
    table.emplace_back(function, "is a GLSL texture function");
  }
  for (const char* newer : {"texture2D", "texture2DLod", "texture2DProj", "texture2DProjLod"}) {
    std::string name = std::string(newer).replace(0, 9, "texture");
    table.emplace_back(name,
                       "is the kernel's own: the newer dialects' name of " + std::string(newer));
  }
  // The toolkit's own names, and the functions its frame calls.
  table.emplace_back(
      "location", "is the kernel's own: the texel's coordinate for sampling the kernel's arrays");
  table.emplace_back("passNumber", "is the kernel's own: the number of the pass");
  table.emplace_back("wholeTexel", "is the kernel's own: the texel's place in the whole array");
  table.emplace_back("gpgpuFragData",
                     "is the kernel's own: the outputs of the newer GLSL dialects");
  table.emplace_back("mod", "is the kernel's own: a GLSL function the kernel's frame calls");
  table.emplace_back("floor", "is the kernel's own: a GLSL function the kernel's frame calls");
  table.emplace_back("gl_Position", "is reserved (gl_ prefix)");
  table.emplace_back("a__b", "is reserved (GLSL reserves names with __)");
  // Ordinary names: near misses of the words above, other built-in
  // functions (a name may hide one the body does not call), qualifiers
  // that are no keywords, and names like the toolkit's.
  for (const char* name :
       {"x",          "heat",        "a1",           "Uniform",       "uniforms",
        "sampler",    "samplers",    "image",        "texture3DRect", "textureSize",
        "texelFetch", "textureGrad", "sin",          "max",           "length",
        "step",       "dot",         "column_major", "std140",        "std430",
        "demote",     "result",      "out_x",        "corner",        "locations",
        "_x"}) {
    table.emplace_back(name, "");
  }
  return table;
}

// Every name in each role on this API: the library's refusal, in the same
// sentence, or a kernel that builds and computes. Each name's outcome is
// fixed here, so a name taken on one API and refused (or failing to build)
// on another fails the suite's run on that API.
TEST(Names, EachNameIsRefusedOrRunsAlikeOnEveryApi) {
  GpuContext context(contextKind);
  const float data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  GpuArray x(&context, "x_", 2, 1, data, GL_RGBA32F_ARB);
  GpuArray y(&context, "y_", 2, 1, nullptr, GL_RGBA32F_ARB);
  for (const auto& [name, reason] : nameTable()) {
    for (const std::string role : {"input", "parameter", "output"}) {
      SCOPED_TRACE(role + " " + name);
      auto make = [&, name = name] {
        KernelOptions options;
        if (role == "input") {
          return Kernel(context, " gl_FragColor = texture2D(" + name + ", location) + 1.0;\n",
                        {name});
        }
        if (role == "parameter") {
          options.parameters = {{name, ParamType::FLOAT}};
          return Kernel(context, " gl_FragColor = vec4(" + name + ");\n", {}, options);
        }
        options.outputs = {name};
        return Kernel(context, " out_" + name + " = vec4(3.0);\n", {}, options);
      };
      if (!reason.empty()) {
        EXPECT_EQ(misuseOf([&] { make(); }), "the " + role + " name '" + name + "' " + reason);
        continue;
      }
      try {
        Kernel kernel = make();
        if (role == "input") kernel.run(y, {&x});
        if (role == "parameter") kernel.run(y, {}, {{name, gpgpu::Value(2.5f)}});
        if (role == "output") kernel.run({&y}, {});
        std::vector<float> got = readAll(y);
        for (int i = 0; i < 8; i++) {
          EXPECT_EQ(got[i], role == "input" ? data[i] + 1 : role == "parameter" ? 2.5f : 3.0f);
        }
      } catch (const Error& error) {
        ADD_FAILURE() << error.what();
      }
    }
  }
}

}  // namespace
