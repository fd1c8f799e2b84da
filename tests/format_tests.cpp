// Arrays of one to four channels of float32, float16 and uint8: what goes
// up comes back, kernels read every format as a vec4 and write only the
// channels an output has, uint8 outputs round as the format says, and
// formats outside the table are refused before GL sees them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "classic/global_names.h"
#include "classic/site.h"
#include "lib/kernel.h"
#include "lib/reduce.h"
#include "rules/format.h"
#include "tests/gl_support.h"

namespace {

using gpgpu::Element;
using gpgpu::Error;
using gpgpu::ErrorKind;
using gpgpu::Kernel;
using Shape = std::vector<std::size_t>;

std::size_t count(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t side : shape) n *= side;
  return n;
}

const Shape SHAPES[] = {{1, 1},    {53, 37},    {1, 1, 1}, {53, 37, 2}, {37, 53, 3},
                        {1, 1, 4}, {53, 37, 4}, {1001},    {1}};
const Element ELEMENTS[] = {Element::FLOAT32, Element::FLOAT16, Element::UINT8};

// Every shape and element comes back bit for bit: float16 and uint8 are
// stored as they are, never through float32 and back.
TEST(Formats, EveryShapeAndElementComesBackAsItWent) {
  GpuContext context(contextKind);
  for (const Shape& shape : SHAPES) {
    for (Element element : ELEMENTS) {
      std::vector<unsigned char> in = someValues(count(shape), element);
      GpuArray array(&context, "a", shape, element, in.data());
      EXPECT_EQ(array.shape(), shape);
      std::vector<unsigned char> out(in.size(), 0xAB);
      array.readValues(out.data());
      EXPECT_EQ(out, in) << gpgpu::shapeText(shape) << " " << gpgpu::elementName(element);
    }
  }
}

// A copy kernel through every format: what a kernel samples and an output
// keeps of it are the format's own values.
TEST(Formats, AKernelCopiesEveryFormatExactly) {
  GpuContext context(contextKind);
  Kernel copy(context, " gl_FragColor = texture2D(x, location);\n", {"x"});
  for (const Shape& shape : SHAPES) {
    for (Element element : ELEMENTS) {
      std::vector<unsigned char> in = someValues(count(shape), element);
      GpuArray x(&context, "x", shape, element, in.data());
      GpuArray y(&context, "y", shape, element);
      copy.run(y, {&x});
      std::vector<unsigned char> out(in.size());
      y.readValues(out.data());
      EXPECT_EQ(out, in) << gpgpu::shapeText(shape) << " " << gpgpu::elementName(element);
    }
  }
}

// The channels a format lacks read as GL gives them, (0, 0, 1) for green,
// blue and alpha, and an output drops the channels it does not have.
TEST(Formats, MissingChannelsReadAsZeroZeroOne) {
  GpuContext context(contextKind);
  const float r[2] = {0.5f, -2.0f};
  GpuArray one(&context, "one", Shape{1, 2}, r);
  GpuArray out(&context, "out_", Shape{1, 2, 4});
  Kernel(context, " gl_FragColor = texture2D(one, location);\n", {"one"}).run(out, {&one});
  std::vector<float> all(8);
  out.readFloats(all.data());
  EXPECT_EQ(all, (std::vector<float>{0.5f, 0, 0, 1, -2.0f, 0, 0, 1}));

  const float rgb[6] = {1, 2, 3, 4, 5, 6};
  GpuArray three(&context, "three", Shape{1, 2, 3}, rgb);
  GpuArray alpha(&context, "alpha", Shape{1, 2});
  Kernel(context, " gl_FragColor = texture2D(three, location).wzyx;\n", {"three"})
      .run(alpha, {&three});
  float kept[2];
  alpha.readFloats(kept);
  EXPECT_EQ(kept[0], 1.0f);  // the alpha the RGB array lacks
  EXPECT_EQ(kept[1], 1.0f);
}

// A uint8 output stores round(clamp(v, 0, 1) * 255), and a kernel samples
// k as k / 255.
TEST(Formats, Uint8OutputsRoundTheClampedValue) {
  GpuContext context(contextKind);
  const std::vector<float> v = {0.0f,  1.0f,  0.5f,  -1.0f,  2.5f, 0.123f,
                                0.25f, 0.75f, 1e-4f, 0.998f, 0.3f, -0.0f};
  std::vector<float> padded(v);
  GpuArray x(&context, "x", Shape{v.size()}, padded.data());
  GpuArray y(&context, "y", Shape{v.size()}, Element::UINT8);
  Kernel(context, " gl_FragColor = texture2D(x, location);\n", {"x"}).run(y, {&x});
  std::vector<unsigned char> bytes(v.size());
  y.readValues(bytes.data());
  for (std::size_t i = 0; i < v.size(); i++) {
    float scaled = std::fmin(std::fmax(v[i], 0.0f), 1.0f) * 255.0f;
    // A value halfway between two bytes may round either way.
    bool halfway = std::fabs(scaled - std::floor(scaled) - 0.5f) < 1e-4f;
    EXPECT_NEAR(bytes[i], scaled, halfway ? 0.5f : 0.499f) << v[i];
  }
  // Sampled back as k / 255.
  GpuArray f(&context, "f", Shape{v.size()});
  Kernel(context, " gl_FragColor = texture2D(y, location) * 255.0;\n", {"y"}).run(f, {&y});
  std::vector<float> back(v.size());
  f.readFloats(back.data());
  for (std::size_t i = 0; i < v.size(); i++) EXPECT_FLOAT_EQ(back[i], float(bytes[i]));
}

// A one-channel array reduces to one number; a uint8 array in its own units.
TEST(Formats, ReductionsCountOnlyTheRealChannels) {
  GpuContext context(contextKind);
  gpgpu::Reducer reducer(context);
  std::vector<float> field(37 * 53);
  for (std::size_t i = 0; i < field.size(); i++) field[i] = float(i % 17);
  GpuArray one(&context, "one", Shape{37, 53}, field.data());
  double expected = 0;
  for (float v : field) expected += v;
  EXPECT_EQ(reducer.reduceArray(one, gpgpu::ReduceOp::SUM), std::vector<float>{float(expected)});
  EXPECT_EQ(reducer.reduceArray(one, gpgpu::ReduceOp::MAX), std::vector<float>{16.0f});

  std::vector<unsigned char> rgb = someValues(5 * 7 * 3, Element::UINT8);
  GpuArray photo(&context, "photo", Shape{5, 7, 3}, Element::UINT8, rgb.data());
  std::vector<float> sums(3, 0), mins(3, 255);
  for (std::size_t i = 0; i < rgb.size(); i++) {
    sums[i % 3] += rgb[i];
    mins[i % 3] = std::fmin(mins[i % 3], rgb[i]);
  }
  std::vector<float> got = reducer.reduceArray(photo, gpgpu::ReduceOp::SUM);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got, sums);  // whole bytes added: exact
  EXPECT_EQ(reducer.reduceArray(photo, gpgpu::ReduceOp::MIN), mins);
}

// Formats outside the table never reach GL, and the float forms refuse an
// array of another element.
TEST(Formats, OtherFormatsAreRefusedByName) {
  GpuContext context(contextKind);
  for (GLenum format : {GLenum(GL_RGBA), GLenum(GL_RGB), GLenum(GL_RGBA16), GLenum(GL_RGBA32UI)}) {
    try {
      GpuArray(&context, "a", 2, 1, nullptr, format);
      ADD_FAILURE() << std::hex << format << " was accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::MISUSE);
      EXPECT_NE(std::string(error.what()).find(gpgpu::internalFormatName(format)),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_TRUE(context.arrays.empty());
  GpuArray bytes(&context, "bytes", Shape{2, 2}, Element::UINT8);
  float out[4];
  EXPECT_THROW(bytes.readFloats(out), Error);
  EXPECT_THROW(gpgpu::texelGrid({2, 2, 5}), Error);
  // The first arrays' constructor takes RGBA floats into any table format.
  const float rgba[8] = {0.25f, 0.5f, 0.75f, 1.0f, 2.0f, -1.0f, 0.5f, 0.0f};
  GpuArray eight(&context, "eight", 2, 1, rgba, GL_RGBA8);
  EXPECT_EQ(eight.shape(), (Shape{1, 2, 4}));
  unsigned char got[8];
  eight.readValues(got);
  EXPECT_EQ(std::vector<unsigned char>(got, got + 8),
            (std::vector<unsigned char>{64, 128, 191, 255, 255, 0, 128, 0}));
}

// The host's halfFromFloat, GL's store of a kernel's float16 output and an
// upload of floats into a float16 array give the same half for each value:
// midpoints between neighbours (to even), values just past them, overflow
// past 65504 and values that round to a zero of either sign. The driver's
// own conversions truncate, so both are the toolkit's rounding.
TEST(Formats, Float16OutputsAndUploadsRoundAsTheHostDoes) {
  GpuContext context(contextKind);
  const std::vector<float> values = {0.7f,      -0.7f,          2051.0f,   2053.0f,   -2051.0f,
                                     65519.0f,  65520.0f,       -70000.0f, 3e-8f,     -3e-8f,
                                     2.9e-8f,   -2.9e-8f,       1e-7f,     8.94e-8f,  6.1e-5f,
                                     1.000488f, 1.00048828125f, INFINITY,  -INFINITY, -0.0f};
  std::vector<float> rgba;
  for (float v : values) rgba.insert(rgba.end(), 4, v);
  const int texels = int(values.size());
  GpuArray x(&context, "x", texels, 1, rgba.data(), GL_RGBA32F_ARB);
  GpuArray written(&context, "written", texels, 1, nullptr, GL_RGBA16F_ARB);
  Kernel(context, " gl_FragColor = texture2D(x, location);\n", {"x"}).run(written, {&x});
  GpuArray uploaded(&context, "uploaded", texels, 1, rgba.data(), GL_RGBA16F_ARB);
  std::vector<std::uint16_t> fromKernel(rgba.size()), fromUpload(rgba.size());
  written.readValues(fromKernel.data());
  uploaded.readValues(fromUpload.data());
  for (std::size_t i = 0; i < rgba.size(); i++) {
    EXPECT_EQ(fromKernel[i], gpgpu::halfFromFloat(rgba[i])) << rgba[i];
    EXPECT_EQ(fromUpload[i], gpgpu::halfFromFloat(rgba[i])) << rgba[i];
  }
}

}  // namespace

namespace {

// Dropped arrays of the shape API give their storage to the GL context's
// pool, and the next array of that size and format takes it: GL objects
// stay flat over many cycles, and kept storage never shows old values.
TEST(Pool, StorageIsReusedAndStartsAsZeros) {
  GpuContext context(contextKind);
  gpgpu::StoragePool& pool = context.gl().pool;
  pool.clear();
  std::vector<float> sevens(64 * 48 * 4, 7.0f);
  { GpuArray first(&context, "a", Shape{48, 64, 4}, sevens.data()); }
  EXPECT_EQ(pool.count(), 1u);
  EXPECT_EQ(pool.bytes(), 64u * 48 * 16);
  auto before = context.gl().countObjects(1 << 14);
  for (int i = 0; i < 1000; i++) {
    GpuArray a(&context, "a", Shape{48, 64, 4}, sevens.data());
    GpuArray b(&context, "b", Shape{48, 64, 4});
  }
  auto after = context.gl().countObjects(1 << 14);
  EXPECT_EQ(after.textures, before.textures + 1);  // the second array's storage is kept too
  EXPECT_EQ(after.framebuffers, before.framebuffers + 1);
  EXPECT_EQ(pool.count(), 2u);
  GpuArray reused(&context, "r", Shape{48, 64, 4});
  std::vector<float> got(sevens.size(), -1.0f);
  reused.readFloats(got.data());
  EXPECT_EQ(got, std::vector<float>(sevens.size(), 0.0f));
  EXPECT_EQ(reused.edge(), gpgpu::Edge::CLAMP);
}

TEST(Pool, TheCapIsHonouredAndOtherKeysAreApart) {
  GpuContext context(contextKind);
  gpgpu::StoragePool& pool = context.gl().pool;
  pool.clear();
  std::size_t cap = pool.cap();
  pool.setCap(3 * 16 * 16 * 16);  // three 16 x 16 RGBA float32 arrays
  auto before = context.gl().countObjects(1 << 14);
  {
    std::vector<GpuArray> arrays;
    arrays.reserve(5);
    for (int i = 0; i < 5; i++) arrays.emplace_back(&context, "a", Shape{16, 16, 4});
  }
  { GpuArray bytes(&context, "b", Shape{16, 16}, Element::UINT8); }
  EXPECT_EQ(pool.bytes(), 3u * 16 * 16 * 16);  // the uint8 one would pass the cap
  EXPECT_EQ(context.gl().countObjects(1 << 14).textures, before.textures + 3);
  {
    GpuArray other(&context, "o", Shape{16, 16}, Element::UINT8);  // a key the pool lacks
    EXPECT_EQ(pool.count(), 3u);
  }
  pool.setCap(0);
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_EQ(context.gl().countObjects(1 << 14).textures, before.textures);
  pool.setCap(cap);
}

// finish() waits for every queued pass: a fence set after the pass has
// signalled by the time it returns.
TEST(Finish, QueuedWorkIsDoneWhenItReturns) {
  GpuContext context(contextKind);
  if (!glFenceSync) GTEST_SKIP() << "no fences on this GL";
  GpuArray x(&context, "x", Shape{512, 512, 4});
  GpuArray y(&context, "y", Shape{512, 512, 4});
  Kernel(context, " gl_FragColor = sin(texture2D(x, location) + location.xyxy);\n", {"x"})
      .run(y, {&x});
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  context.finish();
  EXPECT_EQ(glClientWaitSync(fence, 0, 0), GLenum(GL_ALREADY_SIGNALED));
  glDeleteSync(fence);
}

// finish() ends in a read of one texel of the bound target, the wait zink
// keeps: a read GL takes from a target of every format, and from a pass's
// several outputs, on every API, leaving no GL error and every result as
// the pass wrote it.
TEST(Finish, ReadsEveryKindOfTargetWithoutAnError) {
  GpuContext context(contextKind);
  Kernel copy(context, " gl_FragColor = texture2D(x, location);\n", {"x"});
  gpgpu::KernelOptions two;
  two.outputs = {"a", "b"};
  Kernel both(context, " out_a = texture2D(x, location);\n out_b = 2.0 * out_a;\n", {"x"}, two);
  for (const Shape& shape : {Shape{3, 5}, Shape{3, 5, 4}}) {
    for (Element element : ELEMENTS) {
      const std::string what = gpgpu::shapeText(shape) + " " + gpgpu::elementName(element);
      std::vector<unsigned char> in = someValues(count(shape), element);
      GpuArray x(&context, "x", shape, element, in.data());
      GpuArray y(&context, "y", shape, element), z(&context, "z", shape, element);
      while (glGetError() != GL_NO_ERROR) {
      }
      copy.run(y, {&x});
      context.finish();
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << what;
      both.run({&y, &z}, {&x});
      context.finish();
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << what << ", two outputs";
      std::vector<unsigned char> out(in.size());
      y.readValues(out.data());
      EXPECT_EQ(out, in) << what;
    }
  }
}

}  // namespace
