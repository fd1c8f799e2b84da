// Tests that run on this process's one window under a real X server.

#include <GL/glew.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "classic/global_names.h"
#include "classic/headless.h"
#include "classic/site.h"
#include "classic/site_parts.h"
#include "classic/window.h"
#include "gl/egl.h"
#include "gl/program.h"
#include "lib/kernel.h"
#include "tests/gl_support.h"
#include "tests/x_window.h"

namespace {

// Set by main before the tests run, and only in the windowed run. A headless run leaves it 0,
// which is why main filters the Window tests out there.
int firstWindowId = 0;

// Opens nothing itself: it checks the window main made, as the X server describes it. The size and
// title here repeat the arguments of main's initWindow call and must change with them.
TEST(Window, FirstCallOpensTheWindowTheServerReports) {
  EXPECT_GT(firstWindowId, 0);
  WindowInfo info = serverWindowInfo();
  EXPECT_EQ(info.width, 800);
  EXPECT_EQ(info.height, 600);
  EXPECT_EQ(info.title, "GPGPU Program");
}

TEST(Window, SecondCallDoesNothing) {
  int before = countWindows();
  // The size and title differ from the first call's on purpose, so a second call that resized or
  // renamed the window would show in the server's answer below. With a window already open the
  // result is -1, not a window id.
  EXPECT_EQ(initWindow(320, 200, "Another title"), -1);
  EXPECT_EQ(countWindows(), before);
  WindowInfo info = serverWindowInfo();
  EXPECT_EQ(info.width, 800);
  EXPECT_EQ(info.height, 600);
  EXPECT_EQ(info.title, "GPGPU Program");
}

// Depth test, alpha test and blending could each drop or alter what a fragment writes, and the
// tests here compare results to the exact float.
TEST(Window, FixedStateIsSet) {
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_FALSE(glIsEnabled(GL_ALPHA_TEST));
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

TEST(Texture, RoundTripOfANonSquareArrayAndASubBlock) {
  // Unequal sides make swapped dimensions visible. The 24 values run from -1.5 to 4.25 in
  // quarters, which float32 holds exactly, so plain equality is enough.
  const int w = 3, h = 2;
  std::vector<float> data = ramp(4 * w * h, -1.5f);
  Texture texture(w, h, data.data(), GL_RGBA32F_ARB);
  Framebuffer framebuffer(&texture);
  EXPECT_EQ(readAll(framebuffer), data);

  // Texels (1, 1) and (2, 1): the second row, which is the top one in GL.
  std::vector<float> block(8, -1.0f);
  // The arguments after the buffer are width, height, x and y. The block starts at texel 1 * 3 + 1
  // = 4, so the expected floats are data[16] up to, not including, data[24].
  framebuffer.read(block.data(), 2, 1, 1, 1);
  std::vector<float> expected(data.begin() + 4 * (w + 1), data.begin() + 4 * (w + 3));
  EXPECT_EQ(block, expected);

  // A second upload replaces the contents.
  std::vector<float> other = ramp(4 * w * h, 7.0f);
  // The framebuffer is not rebuilt: the new contents go into the same GL texture it is already
  // attached to, so the next read has to see them.
  texture.upload(other.data(), GL_RGBA32F_ARB);
  EXPECT_EQ(readAll(framebuffer), other);
}

TEST(Texture, NullDataCanBeRenderedInto) {
  if (!compat()) GTEST_SKIP() << "the fixed-function colour is the compatibility profile's";
  Texture texture(2, 2, nullptr, GL_RGBA32F_ARB);
  Framebuffer framebuffer(&texture);
  framebuffer.bind();
  // Program 0 brings back the fixed-function pipeline, and with texturing off the colour below
  // reaches the texels unmodulated. All four components are exact in binary, so they can be
  // compared with ==.
  glUseProgramObjectARB(0);
  glDisable(GL_TEXTURE_2D);
  glColor4f(0.25f, 0.5f, 0.75f, 1.0f);
  drawFullQuad();
  glColor4f(1, 1, 1, 1);  // the view relies on GL's default colour
  std::vector<float> pixels = readAll(framebuffer);
  for (int texel = 0; texel < 4; texel++) {
    EXPECT_EQ(pixels[4 * texel + 0], 0.25f);
    EXPECT_EQ(pixels[4 * texel + 1], 0.5f);
    EXPECT_EQ(pixels[4 * texel + 2], 0.75f);
    EXPECT_EQ(pixels[4 * texel + 3], 1.0f);
  }
}

TEST(Texture, ConstructionLeavesItBoundOnUnitZeroAndTheFramebufferBound) {
  Texture other(1, 1, nullptr, GL_RGBA32F_ARB);
  // Makes sure the checks below cannot pass on leftover state: unit 3 is active and framebuffer 0
  // is bound, so unit 0 and the new framebuffer's name can only come from the two constructors.
  other.bind(3);  // leave another unit active, with something bound
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);

  Texture texture(2, 1, nullptr, GL_RGBA32F_ARB);
  EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
  EXPECT_EQ(GLuint(integer(GL_TEXTURE_BINDING_2D)), texture.id);

  Framebuffer framebuffer(&texture);
  EXPECT_EQ(GLuint(integer(GL_FRAMEBUFFER_BINDING_EXT)), framebuffer.id);
  EXPECT_EQ(framebuffer.target, &texture);
}

TEST(Framebuffer, NullTargetBindsNothingAndKeepsTheViewport) {
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  // An origin and a size no target here would produce. If bind() touched the viewport without
  // having a target, the comparison at the end would catch it.
  glViewport(1, 2, 30, 40);
  Framebuffer framebuffer(nullptr);
  EXPECT_NE(framebuffer.id, 0u);
  EXPECT_EQ(framebuffer.target, nullptr);
  // A null target still gets a framebuffer name, but the constructor leaves the binding at the 0
  // set above. The explicit bind() further down is what binds it.
  EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING_EXT), 0);

  framebuffer.bind();
  EXPECT_EQ(GLuint(integer(GL_FRAMEBUFFER_BINDING_EXT)), framebuffer.id);
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{1, 2, 30, 40}));
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

TEST(Framebuffer, BindSizesTheViewportToTheTarget) {
  Texture texture(5, 3, nullptr, GL_RGBA32F_ARB);
  Framebuffer framebuffer(&texture);
  // Starts from a viewport that is wrong for the 5x3 target. Drawing with it left in place would
  // fill a single texel.
  glViewport(0, 0, 1, 1);
  framebuffer.bind();
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{0, 0, 5, 3}));
}

TEST(Texture, DestructorsDeleteTheNamesAndZeroTheIds) {
  // Raw, suitably aligned storage lets the test end both lifetimes by hand and still look at the
  // bytes afterwards, which ordinary locals would not allow.
  alignas(Texture) unsigned char textureRoom[sizeof(Texture)];
  alignas(Framebuffer) unsigned char framebufferRoom[sizeof(Framebuffer)];
  Texture* texture = new (textureRoom) Texture(1, 1, nullptr, GL_RGBA32F_ARB);
  Framebuffer* framebuffer = new (framebufferRoom) Framebuffer(texture);
  // The names are copied now because the destructors zero the stored ids, and the glIs* checks at
  // the end still need the old values.
  GLuint textureName = texture->id, framebufferName = framebuffer->id;
  // GL counts a generated name as a texture or framebuffer only once it has been bound, so these
  // two checks also rely on the constructors having bound them.
  ASSERT_TRUE(glIsTexture(textureName));
  ASSERT_TRUE(glIsFramebufferEXT(framebufferName));

  // Reverse order of construction: the framebuffer holds a pointer to the texture and goes first.
  framebuffer->~Framebuffer();
  texture->~Texture();
  // The stored ids are read from the raw storage the destructors wrote.
  EXPECT_EQ(*reinterpret_cast<volatile GLuint*>(framebufferRoom + offsetof(Framebuffer, id)), 0u);
  EXPECT_EQ(*reinterpret_cast<volatile GLuint*>(textureRoom + offsetof(Texture, id)), 0u);
  EXPECT_FALSE(glIsTexture(textureName));
  EXPECT_FALSE(glIsFramebufferEXT(framebufferName));
}

// The destructors delete the GL names an object holds, so a copy with the same ids would delete
// them a second time or leave the survivor with dead names.
TEST(GpuArray, NotCopyable) {
  EXPECT_FALSE(std::is_copy_constructible<Texture>::value);
  EXPECT_FALSE(std::is_copy_assignable<Texture>::value);
  EXPECT_FALSE(std::is_copy_constructible<Framebuffer>::value);
  EXPECT_FALSE(std::is_copy_assignable<Framebuffer>::value);
  EXPECT_FALSE(std::is_copy_constructible<GpuArray>::value);
  EXPECT_FALSE(std::is_copy_assignable<GpuArray>::value);
}

// What three arrays named Agpu, Bgpu and Cgpu declare when registered in that order: a sampler and
// a Scale uniform each. Tests that compare against it have to create their arrays in the same
// order.
const char* const THREE_DECLARATIONS =
    "uniform sampler2D Agpu;\nuniform vec2 AgpuScale;\n"
    "uniform sampler2D Bgpu;\nuniform vec2 BgpuScale;\n"
    "uniform sampler2D Cgpu;\nuniform vec2 CgpuScale;\n";

TEST(GpuArray, DeclarationsOfEveryArrayThenThePrelude) {
  GpuContext context(contextKind);
  GpuArray a(&context, "Agpu", 2, 1, nullptr, GL_RGBA32F_ARB);
  // Asked while only one array is registered, so the text covers one. The same call after b and c
  // exist gives all three, since it is built from the context's current list and not stored with
  // the array.
  EXPECT_EQ(a.declarations(), "uniform sampler2D Agpu;\nuniform vec2 AgpuScale;\n");
  GpuArray b(&context, "Bgpu", 2, 1, nullptr, GL_RGBA32F_ARB);
  GpuArray c(&context, "Cgpu", 2, 1, nullptr, GL_RGBA32F_ARB);
  for (GpuArray* array : {&a, &b, &c}) EXPECT_EQ(array->declarations(), THREE_DECLARATIONS);
  context.prelude = "const float k = 2.0;\n";
  // The prelude follows the declarations, so its code can use the samplers and scales they
  // introduce.
  EXPECT_EQ(b.declarations(), std::string(THREE_DECLARATIONS) + "const float k = 2.0;\n");
  EXPECT_EQ(context.arrays, (std::vector<gpgpu::Array*>{&a, &b, &c}));
  EXPECT_EQ(a.context, &context);
  // An array is a Texture and a Framebuffer in one object, and its framebuffer half renders into
  // its own texture half.
  EXPECT_EQ(c.target, static_cast<Texture*>(&c));
}

TEST(GpuArray, ADestroyedArrayLeavesItsContext) {
  GpuContext context(contextKind);
  std::vector<float> a = ramp(8), b = ramp(8, 50);
  { GpuArray gone(&context, "gone", 2, 1, nullptr, GL_RGBA32F_ARB); }
  EXPECT_TRUE(context.arrays.empty());
  GpuArray Agpu(&context, "Agpu", 2, 1, a.data(), GL_RGBA32F_ARB);
  // Held by pointer so that it can be destroyed while arrays registered before and after it live
  // on. The remaining ones must close up in their old order.
  auto middle = std::make_unique<GpuArray>(&context, "middle", 2, 1, nullptr, GL_RGBA32F_ARB);
  GpuArray Bgpu(&context, "Bgpu", 2, 1, b.data(), GL_RGBA32F_ARB);
  GpuArray Cgpu(&context, "Cgpu", 2, 1, nullptr, GL_RGBA32F_ARB);
  middle.reset();
  EXPECT_EQ(context.arrays, (std::vector<gpgpu::Array*>{&Agpu, &Bgpu, &Cgpu}));
  EXPECT_EQ(Cgpu.declarations(), THREE_DECLARATIONS);
  static KernelSite site;
  // Compiles and runs against the shortened list: a declaration or a texture unit left over from
  // the destroyed arrays would break the build or the sum.
  runKernel(site, Cgpu, " gl_FragColor = texture2D(Agpu, location) + texture2D(Bgpu, location);\n");
  std::vector<float> expected;
  for (int i = 0; i < 8; i++) expected.push_back(a[i] + b[i]);
  EXPECT_EQ(readAll(Cgpu), expected);
}

// Needs the real window, so main excludes it from the headless run by the start of its name. A
// rename has to be carried over to the pattern there.
TEST(GpuContext, AnotherContextSharesTheWindowAndStartsEmpty) {
  int before = countWindows();
  GpuContext context(contextKind);
  EXPECT_EQ(countWindows(), before);
  EXPECT_TRUE(context.arrays.empty());
  EXPECT_TRUE(context.prelude.empty());
  EXPECT_FALSE(context.timed);
  EXPECT_EQ(serverWindowInfo().title, "GPGPU Program");
}

// Reads Agpu by name, so the context must have an array called that. The spacing matters too,
// because the source test compares the generated text to the letter.
const char* const ADD_HALF =
    " vec4 a=texture2D(Agpu,location);\n"
    " gl_FragColor=a+0.5; \n";

// Reads back which texture unit a sampler uniform was set to. If the program has no active uniform
// of that name the query fails without writing, and the result stays -1, which is no valid unit.
GLint samplerUnit(GLhandleARB program, const char* name) {
  GLint unit = -1;
  glGetUniformivARB(program, glGetUniformLocationARB(program, name), &unit);
  return unit;
}

// Leaves the asked-for unit active, as GL reports the 2D binding of the active unit only.
GLint boundTexture(int unit) {
  glActiveTexture(GL_TEXTURE0 + unit);
  return integer(GL_TEXTURE_BINDING_2D);
}

TEST(Kernel, TheDemoKernelsTextBindingsAndResult) {
  GpuContext context(contextKind);
  std::vector<float> a = ramp(8), b = ramp(8, 100);
  GpuArray Agpu(&context, "Agpu", 2, 1, a.data(), GL_RGBA32F_ARB);
  GpuArray Bgpu(&context, "Bgpu", 2, 1, b.data(), GL_RGBA32F_ARB);
  GpuArray Cgpu(&context, "Cgpu", 2, 1, nullptr, GL_RGBA32F_ARB);
  // The text as the compatibility profile has always had it; the newer
  // dialects' is the same text mapped (the dialect tests).
  if (compat()) {
    // The source is the varying, the declarations, then a main that presets the colour before the
    // body. The #line directive restarts numbering there, so compile messages count lines from the
    // body.
    EXPECT_EQ(fragmentSource(Cgpu, ADD_HALF),
              std::string("varying vec2 location;/* onscreen location */\n") + THREE_DECLARATIONS +
                  "\nvoid main(void) {\n gl_FragColor = vec4(0.0);\n#line 0\n" + ADD_HALF + "}\n");
  }

  // A body that reads both sources, so neither sampler is optimised away.
  static KernelSite site;
  // step(1e30, v) is 0 for each v below 1e30, and Bgpu holds 100 to 101.75. Bgpu is therefore
  // really sampled yet adds nothing, and the result must equal Agpu's data.
  runKernel(site, Cgpu,
            " gl_FragColor = texture2D(Agpu, location) + step(1e30, texture2D(Bgpu, location));\n");
  ASSERT_TRUE(site.programBuilt);
  EXPECT_EQ(samplerUnit(site.program, "Agpu"), 0);
  EXPECT_EQ(samplerUnit(site.program, "Bgpu"), 1);
  EXPECT_EQ(GLuint(boundTexture(0)), Agpu.Texture::id);
  EXPECT_EQ(GLuint(boundTexture(1)), Bgpu.Texture::id);
  // The destination must not sit on the unit that follows its sources: sampling a texture while
  // rendering into it is undefined in GL.
  EXPECT_NE(GLuint(boundTexture(2)), Cgpu.Texture::id);
  EXPECT_EQ(readAll(Cgpu), a);
}

TEST(Kernel, ReadsTheArrayItNames) {
  GpuContext context(contextKind);
  std::vector<float> a = ramp(12), b = ramp(12, -50);
  GpuArray Agpu(&context, "Agpu", 3, 1, a.data(), GL_RGBA32F_ARB);
  GpuArray Bgpu(&context, "Bgpu", 3, 1, b.data(), GL_RGBA32F_ARB);
  GpuArray Cgpu(&context, "Cgpu", 3, 1, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  // Agpu is registered first but the body never reads it. Its values start at 0 and Bgpu's at -50,
  // so a sampler pointed at the wrong array cannot give the expected doubles.
  runKernel(site, Cgpu, " gl_FragColor = 2.0 * texture2D(Bgpu, location);\n");
  std::vector<float> expected;
  for (float v : b) expected.push_back(2 * v);
  EXPECT_EQ(readAll(Cgpu), expected);
}

TEST(Kernel, DestinationRegisteredFirstGetsItsScale) {
  GpuContext context(contextKind);
  // The names end in an underscore because in and out are reserved words in GLSL. The destination
  // comes first in the context's list here, ahead of the source.
  GpuArray out(&context, "out_", 4, 2, nullptr, GL_RGBA32F_ARB);
  std::vector<float> a = ramp(32);
  GpuArray in(&context, "in_", 4, 2, a.data(), GL_RGBA32F_ARB);
  static KernelSite site;
  runKernel(site, out, " gl_FragColor = vec4(out_Scale, 0.0, 0.0 * texture2D(in_, location).x);\n");
  for (int texel = 0; texel < 8; texel++) {
    // The scale is one over the size: 1/4 across and 1/2 up for a 4x2 array.
    EXPECT_EQ(readAll(out)[4 * texel + 0], 0.25f);
    EXPECT_EQ(readAll(out)[4 * texel + 1], 0.5f);
  }
}

TEST(Kernel, ScaleUniformsReachTheNeighbouringTexel) {
  const int w = 4, h = 3;
  GpuContext context(contextKind);
  std::vector<float> data = ramp(4 * w * h);
  GpuArray grid(&context, "grid", w, h, data.data(), GL_RGBA32F_ARB);
  GpuArray out(&context, "out_", w, h, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  // The texel to the right, minus the one above; edges clamp.
  runKernel(site, out,
            " gl_FragColor = texture2D(grid, location + vec2(gridScale.x, 0.0))"
            " - texture2D(grid, location + vec2(0.0, gridScale.y));\n");
  std::vector<float> result = readAll(out);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      // Row y + 1 counts as above, since GL puts row 0 at the bottom. For texel (1, 0) right is 2
      // and above is 5, so each component is (8 - 20) * 0.25 = -3. At the last column or row
      // std::min repeats the edge texel, as the clamped sampler does.
      int right = y * w + std::min(x + 1, w - 1), above = std::min(y + 1, h - 1) * w + x;
      for (int c = 0; c < 4; c++) {
        EXPECT_EQ(result[4 * (y * w + x) + c], data[4 * right + c] - data[4 * above + c])
            << "texel " << x << "," << y;
      }
    }
  }
}

TEST(Kernel, PreludeLocationScaleGetsTheDestinationSize) {
  GpuContext context(contextKind);
  // Merely declaring this uniform in the prelude is enough for a run to fill it, with the
  // destination's width and height and two zeros. (5, 3, 0, 0) plus the body's (0, 0, 1, 2) gives
  // the (5, 3, 1, 2) expected of each texel.
  context.prelude = "uniform vec4 locationScale;\n";
  GpuArray out(&context, "out_", 5, 3, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  runKernel(site, out, " gl_FragColor = locationScale + vec4(0.0, 0.0, 1.0, 2.0);\n");
  std::vector<float> result = readAll(out);
  for (int texel = 0; texel < 15; texel++) {
    EXPECT_EQ(std::vector<float>(result.begin() + 4 * texel, result.begin() + 4 * texel + 4),
              (std::vector<float>{5, 3, 1, 2}));
  }
}

TEST(Kernel, ASiteCompilesOnce) {
  GpuContext context(contextKind);
  std::vector<float> a = ramp(8);
  GpuArray Agpu(&context, "Agpu", 2, 1, a.data(), GL_RGBA32F_ARB);
  GpuArray Cgpu(&context, "Cgpu", 2, 1, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  // Has to be in place before the first run, because it counts only calls made through the entry
  // point while it lives.
  CallCounter<PFNGLCREATESHADERPROC> compiles(shaderCreation());
  runKernel(site, Cgpu, ADD_HALF);
  EXPECT_EQ(compiles.calls, 2);  // a vertex and a fragment shader
  GLhandleARB program = site.program;
  std::vector<float> changed = ramp(8, 10);
  // New contents between the runs show that the second one really draws with the kept program and
  // does not just leave the first result standing.
  Agpu.upload(changed.data(), GL_RGBA32F_ARB);
  runKernel(site, Cgpu, ADD_HALF);
  EXPECT_EQ(compiles.calls, 2);
  EXPECT_EQ(site.program, program);
  std::vector<float> expected;
  for (float v : changed) expected.push_back(v + 0.5f);
  EXPECT_EQ(readAll(Cgpu), expected);
}

TEST(Kernel, ASiteStillRunsAfterTheContextsArraysChange) {
  GpuContext context(contextKind);
  std::vector<float> a = ramp(8), late = ramp(8, 900);
  // Registered ahead of Agpu so that dropping it later shifts Agpu's place in the list. It holds
  // values from 900 up, so reading it by mistake would give 2700 or more.
  auto first = std::make_unique<GpuArray>(&context, "first", 2, 1, late.data(), GL_RGBA32F_ARB);
  GpuArray Agpu(&context, "Agpu", 2, 1, a.data(), GL_RGBA32F_ARB);
  GpuArray Cgpu(&context, "Cgpu", 2, 1, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  const char* body = " gl_FragColor = 3.0 * texture2D(Agpu, location);\n";
  runKernel(site, Cgpu, body);
  std::vector<float> expected;
  for (float v : a) expected.push_back(3 * v);
  EXPECT_EQ(readAll(Cgpu), expected);
  // Agpu moves from unit 1 to unit 0, and arrays the program never saw take
  // the units after it: its sampler is still found by name.
  first.reset();
  GpuArray later1(&context, "later1", 2, 1, late.data(), GL_RGBA32F_ARB);
  GpuArray later2(&context, "later2", 2, 1, late.data(), GL_RGBA32F_ARB);
  // Overwrites the first result, otherwise a second run that drew nothing would still pass the
  // final comparison.
  Cgpu.upload(late.data(), GL_RGBA32F_ARB);
  runKernel(site, Cgpu, body);
  EXPECT_EQ(samplerUnit(site.program, "Agpu"), 0);
  EXPECT_EQ(readAll(Cgpu), expected);
}

TEST(GpuArray, WithoutMipLevelsItWorksTheSame) {
  const int w = 5, h = 3;
  std::vector<float> data = ramp(4 * w * h), other = ramp(4 * w * h, 40);
  std::vector<std::vector<float>> results;
  for (MipLevels levels : {WITH_MIPMAPS, NO_MIPMAPS}) {
    GpuContext context(contextKind);
    GpuArray grid(&context, "grid", w, h, data.data(), GL_RGBA32F_ARB, levels);
    // The query goes to the texture bound on the active unit, so it relies on the constructor
    // having left grid bound there. GL reports width 0 for a level that does not exist, and 5 / 2
    // = 2 for one that does.
    GLint level1 = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, &level1);
    // OpenGL ES makes them only where it filters float32 textures, which
    // zink's ES does not (no GL_OES_texture_float_linear).
    const bool made = levels == WITH_MIPMAPS && gpgpu::livingGl().floatMipmaps;
    EXPECT_EQ(level1, made ? w / 2 : 0);
    EXPECT_EQ(readAll(grid), data);
    GpuArray out(&context, "out_", w, h, nullptr, GL_RGBA32F_ARB, levels);
    // A sampled source, a destination rendered into, then both read back.
    static KernelSite sites[2];
    // The bool picks the site: 0 for the pass with mip levels, 1 for the pass without.
    runKernel(sites[levels == NO_MIPMAPS], out,
              " gl_FragColor = texture2D(grid, location + vec2(gridScale.x, 0.0)) * 2.0;\n");
    results.push_back(readAll(out));
    // update() replaces the contents in place.
    grid.update(other.data());
    EXPECT_EQ(readAll(grid), other);
  }
  EXPECT_EQ(results[0], results[1]);
  // Texel 0 takes its right neighbour, whose floats start at data[4] = 1, so the result is 2.
  // Equal results alone would not show that either one is correct.
  EXPECT_EQ(results[1][0], 2 * data[4]);
  EXPECT_EQ(results[1][4 * (w - 1)], 2 * data[4 * (w - 1)]);  // the edge clamps
}

TEST(Kernel, LargeArraysMatchTheCpu) {
  const int w = 1024, h = 1024;
  std::vector<float> a(4 * w * h), b(4 * w * h);
  for (size_t i = 0; i < a.size(); i++) {
    // Two sequences with different periods, 7919 and 4099, so a shifted or repeated block of
    // texels cannot line up by chance. Most values are not exact in float32, so the GPU's sum must
    // also round as the CPU's does.
    a[i] = float(i % 7919) * 0.37f - 1000.0f;
    b[i] = float((i * 31) % 4099) * 1.9f;
  }
  GpuContext context(contextKind);
  GpuArray x(&context, "x", w, h, a.data(), GL_RGBA32F_ARB);
  GpuArray y(&context, "y", w, h, b.data(), GL_RGBA32F_ARB);
  GpuArray sum(&context, "sum", w, h, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  runKernel(site, sum, " gl_FragColor = texture2D(x, location) + texture2D(y, location);\n");
  std::vector<float> result = readAll(sum);
  // Counted and checked once: a failure then prints a single number instead of up to four million
  // lines.
  size_t mismatches = 0;
  for (size_t i = 0; i < a.size(); i++) mismatches += result[i] != a[i] + b[i];
  EXPECT_EQ(mismatches, 0u);
}

TEST(Iteration, SwappedArraysKeepTheirNamesAndSitesAndExchangeContents) {
  GpuContext context(contextKind);
  std::vector<float> a = ramp(8), b = ramp(8, 100);
  GpuArray first(&context, "first", 2, 1, a.data(), GL_RGBA32F_ARB);
  // Made without mip levels while first has them, so the swap also covers two textures that were
  // set up differently.
  GpuArray second(&context, "second", 2, 1, b.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray out(&context, "out_", 2, 1, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  const char* body = " gl_FragColor = texture2D(first, location) - texture2D(second, location);\n";
  runKernel(site, out, body);
  GLuint firstTexture = first.Texture::id, firstFramebuffer = first.Framebuffer::id;
  // Exchanges the GL objects under the two arrays. Names and places in the context's list stay,
  // which is why a program built before the swap still finds its samplers.
  swapArrays(first, second);
  EXPECT_EQ(second.Texture::id, firstTexture);
  EXPECT_EQ(second.Framebuffer::id, firstFramebuffer);
  EXPECT_EQ(first.name, "first");
  EXPECT_EQ(context.arrays, (std::vector<gpgpu::Array*>{&first, &second, &out}));
  EXPECT_EQ(readAll(first), b);
  EXPECT_EQ(readAll(second), a);
  runKernel(site, out, body);  // the same site, now reading the other way round
  // The body is first - second: -100 in each float before the swap, +100 after it.
  std::vector<float> expected;
  for (int i = 0; i < 8; i++) expected.push_back(b[i] - a[i]);
  EXPECT_EQ(readAll(out), expected);
}

// Each pass adds one to what the pass before it wrote: after N passes the
// destination holds N more than the start and the feedback array N - 1 more.
TEST(Iteration, EachPassReadsThePreviousResult) {
  const int w = 3, h = 2;
  std::vector<float> start = ramp(4 * w * h);
  // One pass, an even count and an odd one: the last result must be in next however often the two
  // arrays have changed roles.
  for (int passes : {1, 2, 7}) {
    GpuContext context(contextKind);
    GpuArray state(&context, "state", w, h, start.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
    GpuArray next(&context, "next", w, h, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
    static KernelSite site;
    std::vector<int> seen;
    // The callback gets pass numbers from 1 and runs when that pass's result can already be read
    // from the destination, which the check inside it depends on.
    iterateKernel(site, next, " gl_FragColor = texture2D(state, location) + 1.0;\n", state, passes,
                  [&](int pass) {
                    seen.push_back(pass);
                    EXPECT_EQ(readAll(next)[0], start[0] + pass);
                  });
    std::vector<int> expectedPasses;
    for (int pass = 1; pass <= passes; pass++) expectedPasses.push_back(pass);
    EXPECT_EQ(seen, expectedPasses);
    std::vector<float> dest = readAll(next), fed = readAll(state);
    for (int i = 0; i < 4 * w * h; i++) {
      ASSERT_EQ(dest[i], start[i] + passes) << passes << " passes, float " << i;
      // With one pass the feedback array still holds the start values. With seven it holds start +
      // 6 and the destination start + 7.
      ASSERT_EQ(fed[i], start[i] + passes - 1) << passes << " passes, float " << i;
    }
  }
}

// Neighbour reads through the feedback array: a value walks one texel a pass.
TEST(Iteration, NeighbourReadsMoveOneTexelAPass) {
  const int w = 8;
  std::vector<float> start(4 * w, 0.0f);
  // Texel 0 has its centre at 0.5 / 8 = 0.0625, below uScale.x = 0.125, so the body writes 0
  // there. Without that case the clamped read would feed the 1 back in on each pass. Five passes
  // carry it to texel 5 and leave zeros behind.
  start[0] = 1.0f;
  GpuContext context(contextKind);
  GpuArray u(&context, "u", w, 1, start.data(), GL_RGBA32F_ARB);
  GpuArray v(&context, "v", w, 1, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  iterateKernel(site, v,
                " gl_FragColor = location.x < uScale.x ? vec4(0.0)"
                " : texture2D(u, location - vec2(uScale.x, 0.0));\n",
                u, 5);
  std::vector<float> result = readAll(v);
  for (int x = 0; x < w; x++) EXPECT_EQ(result[4 * x], x == 5 ? 1.0f : 0.0f) << x;
}

TEST(Iteration, ATimedSeriesRunsEachPassOnceAndPrintsOneLine) {
  for (bool withCallback : {false, true}) {
    GpuContext context(contextKind);
    context.timed = true;
    std::vector<float> zero(4 * 64 * 64, 0.0f);
    GpuArray u(&context, "u", 64, 64, zero.data(), GL_RGBA32F_ARB);
    GpuArray v(&context, "v", 64, 64, nullptr, GL_RGBA32F_ARB);
    static KernelSite sites[2];
    testing::internal::CaptureStdout();
    // Unlike a single timed run, which repeats its draw to fill the time, a series must make
    // exactly the passes asked for, as each one changes the data.
    iterateKernel(sites[withCallback], v, " gl_FragColor = texture2D(u, location) + 1.0;\n", u, 20,
                  withCallback ? std::function<void(int)>([](int) {}) : nullptr);
    std::string line = testing::internal::GetCapturedStdout();
    // Starting from zero and adding 1 a pass, any extra or repeated warm-up pass would push this
    // above 20.
    EXPECT_EQ(readAll(v)[0], 20.0f);
    double ms = 0, ns = 0, gpixels = 0;
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf ms to draw %dx%d pixels: %lf ns/pixel; %lf", &ms, &w,
                          &h, &ns, &gpixels),
              5)
        << line;
    // One line for the whole series, not one per pass, with or without a callback.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(w * h, 64 * 64);
    EXPECT_GT(ms, 0.0) << line;
    // Each figure was rounded on printing: ms to 0.001, ns to 0.01.
    EXPECT_NEAR(ns, ms * 1e6 / (64 * 64), 0.0005 * 1e6 / (64 * 64) + 0.005) << line;
  }
}

// The timing line of a timed run, and how many passes it made.
struct Timed {
  std::string line;
  // Counts the warm-up draws as well as the timed ones, so a run that times a single pass after
  // two warm-up draws gives 3.
  int passes;
};

// Runs the body once through a timed context and returns what it printed. Draws are counted by the
// glUniform4fv calls that set locationScale, so the body has to use that uniform: an unused one
// may be optimised away and the count lost.
Timed timedKernel(KernelSite& site, int w, int h, const char* body) {
  GpuContext context(contextKind);
  context.timed = true;
  context.prelude = "uniform vec4 locationScale;\n";  // run() sets it once per pass
  GpuArray out(&context, "out_", w, h, nullptr, GL_RGBA32F_ARB);
  CallCounter<PFNGLUNIFORM4FVPROC> passes(uniform4fvEntry());
  testing::internal::CaptureStdout();
  runKernel(site, out, body);
  return {testing::internal::GetCapturedStdout(), passes.calls};
}

TEST(Timing, LineFormatAndItsFigures) {
  static KernelSite site;
  Timed timed = timedKernel(site, 2, 1, " gl_FragColor = locationScale;\n");
  // Read the figures back, then print them again with the exact format: equal
  // text means the line had that format to the letter.
  const char* format = "%.3f ms to draw %dx%d pixels: %.2f ns/pixel; %.2f Gpixels/second\n";
  double ms = 0, ns = 0, gpixels = 0;
  int w = 0, h = 0;
  ASSERT_EQ(std::sscanf(timed.line.c_str(), "%lf ms to draw %dx%d pixels: %lf ns/pixel; %lf", &ms,
                        &w, &h, &ns, &gpixels),
            5)
      << timed.line;
  char again[200];
  std::snprintf(again, sizeof again, format, ms, w, h, ns, gpixels);
  EXPECT_EQ(timed.line, again);
  // The first space in the line must be the one after the first figure, so nothing precedes the
  // figure and the size follows as width x height.
  EXPECT_EQ(timed.line.find(" ms to draw 2x1 pixels: "), timed.line.find(' '));
  // The printed ms can be off by 0.0005, which over 2 pixels is 250 ns each. The ns figure's own
  // rounding adds 0.005.
  EXPECT_NEAR(ns, ms * 1e6 / 2, 0.0005 * 1e6 / 2 + 0.005);
  EXPECT_GE(timed.passes, 1);
  // The series lasts at least 10 ms in all.
  EXPECT_GE(ms * timed.passes, 10.0 - 0.0005 * timed.passes);
}

TEST(Timing, APassOfTenMillisecondsOrMoreIsTheOnlyOne) {
  // 512 * 512 pixels times 4000 steps is about a billion sines, and each step needs the sum before
  // it, so the loop cannot be shortened. locationScale is added to the result to keep the pass
  // count working.
  static KernelSite site;
  // Far more than 10 ms of work in one pass, even on many cores.
  Timed timed = timedKernel(site, 512, 512,
                            " float s = 0.0;\n"
                            " for (int i = 0; i < 4000; i++) s += sin(s + location.x * float(i));\n"
                            " gl_FragColor = vec4(s) + locationScale;\n");
  // The two untimed draws of the warm-up, then the one pass of the series.
  EXPECT_EQ(timed.passes, 3) << timed.line;
  // stod stops at the first character that is not part of a number, so this is the ms figure at
  // the start of the line.
  EXPECT_GE(std::stod(timed.line), 10.0) << timed.line;
}

// The warm-up of a timed series goes on past a late slow draw, as
// llvmpipe's second compile around the fifth draw of a program when its
// shader cache is off (the suite runs these tests once so), and stops after
// two draws of a pass that is slow anyway. Passes of set lengths make it
// independent of the machine's load: only their order matters.
TEST(Timing, TheWarmUpOutlastsALateCompile) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    // Draw i sleeps for entry i, and draws past the end use the last entry: {60, 15} means 60 ms
    // once, then 15 ms for as long as the warm-up goes on.
    std::vector<int> ms;  // each draw's length; the last repeats
    // Inclusive bounds on the number of draws. The first case needs at least 6, one beyond the
    // slow fifth draw, and its upper bound makes sure the warm-up ends.
    int least, most;
  } cases[] = {
      {"a compile at the first and the fifth draw", {60, 1, 1, 1, 60, 1}, 6, 16},
      {"a slow pass", {60, 15}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int draws = 0;
    warmUp([&] {
      std::size_t i = std::min(std::size_t(draws), c.ms.size() - 1);
      std::this_thread::sleep_for(milliseconds(c.ms[i]));
      draws++;
    });
    EXPECT_GE(draws, c.least);
    EXPECT_LE(draws, c.most);
  }
}

TEST(Timing, TheSeriesEndsAtTenMilliseconds) {
  struct Case {
    // Both in seconds, as keepTiming takes them.
    double start, now;
    bool goesOn;
  } cases[] = {
      {5.0, 5.01, true},                    // 5.01 - 5 is just below 0.01 in doubles
      {1.0, 1.01, false},                   // 1.01 - 1 is just above it
      {5000 * 0.001, 5010 * 0.001, true},   // the same as GLUT's millisecond readings
      {5000 * 0.001, 5011 * 0.001, false},  // ... which end one millisecond later
      {2.0, 2.009, true},
      {2.0, 2.011, false},
      {0.0, 0.0, true},
  };
  for (const Case& c : cases) {
    // The cases at the limit depend on how now - start rounds in double. An equivalent-looking
    // rewrite of the comparison, such as now < start + 0.01, could turn them round.
    EXPECT_EQ(keepTiming(c.start, c.now), c.goesOn) << c.start << " " << c.now;
  }
}

TEST(Program, ReadTextFile) {
  // A file that cannot be opened is reported in the returned text itself, with no exception, so a
  // caller sees the message where the contents would be.
  EXPECT_EQ(readTextFile("/nonexistent/shader.glsl"), "Cannot open file /nonexistent/shader.glsl");
  char path[] = "/tmp/gpgpu-textXXXXXX";
  // mkstemp replaces the X's in place, hence the writable array, and creates the file. Only the
  // name is wanted, so the descriptor is closed and the first read finds an empty file.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(readTextFile(path), "");
  {
    std::FILE* f = std::fopen(path, "w");
    // Leading blanks, a tab, an empty line and no newline at the end: a reader that skips white
    // space or works line by line would change at least one of them.
    std::fputs("  leading blanks\n\tand tabs \n\nkept", f);
    std::fclose(f);
  }
  EXPECT_EQ(readTextFile(path), "  leading blanks\n\tand tabs \n\nkept");
  std::remove(path);
}

TEST(Headless, NeedsNoXServer) {
  if (contextKind != HEADLESS) GTEST_SKIP() << "the windowed run";
  // The headless run has to be started with DISPLAY unset. Otherwise a context that quietly went
  // through an X server could pass for a headless one.
  EXPECT_EQ(std::getenv("DISPLAY"), nullptr);
  EXPECT_TRUE(headlessInitialized);
  EXPECT_FALSE(windowInitialized);
  std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  const char* profile = compat()                                      ? "(Compatibility Profile)"
                        : gpgpu::livingGl().api == gpgpu::GlApi::CORE ? "(Core Profile)"
                                                                      : "OpenGL ES 3";
  EXPECT_NE(version.find(profile), std::string::npos) << version;
}

}  // namespace

// Windowed unless main switches it, which it does before any test runs. The tests pass it to the
// GpuContext objects they make, so one body serves both runs.
ContextKind contextKind = WINDOW;

// Chooses the run from GPGPU_TEST_HEADLESS and brings up GL before the tests. GoogleTest is
// initialised first, since it parses the command line's filter, which the headless branch then
// extends. Returns 77 for a skipped run, 1 if headless GL does not start, otherwise the test
// result.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (std::getenv("GPGPU_TEST_HEADLESS")) {
    contextKind = HEADLESS;
    std::string failure = initHeadless();
    // A run meant for one renderer (GPGPU_TEST_RENDERER: the start of its
    // GL_RENDERER) is skipped, not passed, where that renderer does not
    // start: CTest reads 77 as skipped.
    const char* wanted = std::getenv("GPGPU_TEST_RENDERER");
    // An empty value counts as not set, so no particular renderer is demanded.
    if (wanted && *wanted) {
      // The renderer is asked for only if initHeadless succeeded, which it reports by an empty
      // string. After a failure the name stays empty, matches no wanted prefix, and the run ends
      // as skipped, not failed.
      const GLubyte* got = failure.empty() ? glGetString(GL_RENDERER) : nullptr;
      std::string renderer = got ? reinterpret_cast<const char*>(got) : "";
      // rfind from position 0 can match only at the start, so this is a prefix test: "llvmpipe"
      // accepts any renderer string that begins with it.
      if (renderer.rfind(wanted, 0) != 0) {
        std::string given = failure.empty() ? "'" + renderer + "'" : failure;
        std::printf("skipped: GPGPU_TEST_RENDERER asks for %s; this machine gives %s\n", wanted,
                    given.c_str());
        return 77;
      }
    }
    // Reached with a failure only when no renderer was asked for. Headless GL was then simply
    // expected to work, so this counts as an error.
    if (!failure.empty()) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      return 1;
    }
    // What needs the window itself is tested in the windowed run.
    std::string filter = GTEST_FLAG_GET(filter);
    const char* windowed = "Window.*:GpuContext.AnotherContextSharesTheWindow*";
    // A GoogleTest filter has one '-', after which all patterns exclude. "*" becomes
    // "*-Window.*:..." while "Kernel.*-Kernel.Large*" already has its '-' and gets the patterns
    // joined on with ':'.
    bool negative = filter.find('-') != std::string::npos;
    GTEST_FLAG_SET(filter, filter + (negative ? ":" : "-") + windowed);
  } else {
    // The first bring-up of the process, before any context makes its own.
    firstWindowId = initWindow(800, 600, "GPGPU Program");
  }
  return RUN_ALL_TESTS();
}
