// Random numbers: the host's Philox4x32-10 against Random123's published
// answers, and every array the GPU fills against the host's generator, bit
// for bit for uniforms, whole or a chunk at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "classic/global_names.h"
#include "lib/random.h"
#include "tests/gl_support.h"

namespace {

using gpgpu::Distribution;
using gpgpu::Element;
using gpgpu::Error;
using gpgpu::ErrorKind;
using gpgpu::PhiloxKey;
using gpgpu::PhiloxWords;
using Shape = std::vector<std::size_t>;

// Random123's kat_vectors for philox4x32 with ten rounds.
TEST(Random, PhiloxGivesRandom123sKnownAnswers) {
  struct Case {
    PhiloxWords counter;
    PhiloxKey key;
    PhiloxWords expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Case& c : cases) EXPECT_EQ(gpgpu::philox4x32(c.counter, c.key), c.expected);
  // The low half of the seed becomes the first key word and the high half the second.
  EXPECT_EQ(gpgpu::philoxKey(0x0123456789abcdefull), (PhiloxKey{0x89abcdef, 0x01234567}));
}

// What the GPU should hold at texel `texel`, channel `channel`.
float expected(Distribution distribution, Element element, std::uint64_t seed, std::uint32_t stream,
               std::uint32_t texel, int channel) {
  // The counter is the texel's index and the stream, so one block of four words serves one texel,
  // a word for each channel.
  PhiloxWords w = gpgpu::philox4x32({texel, stream, 0, 0}, gpgpu::philoxKey(seed));
  if (distribution == Distribution::UNIFORM) {
    // Keeps only as many top bits as the format's significand holds, so the quotient is exact and
    // stays below 1. For FLOAT32 the word 0x80000000 gives 8388608 / 16777216 = 0.5, and
    // 0xffffffff gives 16777215 / 16777216.
    const int bits = element == Element::FLOAT16 ? 11 : 24;
    return float(w[channel] >> (32 - bits)) / float(1u << bits);
  }
  // Box-Muller turns two words into two normals: channels 0 and 1 share words 0 and 1, channels 2
  // and 3 share words 2 and 3. The even channel takes the cosine, the odd one the sine.
  const int pair = channel / 2 * 2;
  // Adding 1 puts u1 between 1/16777216 and 1, so the logarithm never meets zero; u2 may be 0 but
  // stays below 1.
  const double u1 = ((w[pair] >> 8) + 1) / 16777216.0, u2 = (w[pair + 1] >> 8) / 16777216.0;
  const double r = std::sqrt(-2 * std::log(u1)), t = 2 * M_PI * u2;
  return float(channel % 2 ? r * std::sin(t) : r * std::cos(t));
}

// Reads the whole grid, padding included, so the result can be longer than the data. A shape of
// {5000} takes 1250 texels, laid out as 1024 by 2, and comes back as 8192 floats; callers stop at
// grid.values.
std::vector<float> texels(GpuArray& array) {
  const gpgpu::TexelGrid& grid = array.grid();
  std::vector<float> out(std::size_t(grid.width) * grid.height * grid.channels);
  array.read(out.data(), grid.width, grid.height, 0, 0);
  return out;
}

// Every texel and channel of each shape and dtype is the host's number for
// its counter: uniforms exactly, normals to GL's log, cos and sin.
TEST(Random, EveryTexelHoldsItsCountersNumbers) {
  GpuContext context(contextKind);
  gpgpu::Random random;
  struct Case {
    Shape shape;
    Element element;
    Distribution distribution;
    std::uint64_t seed;
    std::uint32_t stream;
  };
  // The seed above 32 bits brings in the key's second word, 0xffffffff is the largest stream, and
  // {5000} runs over into a second row of texels.
  const Case cases[] = {
      {{37, 53}, Element::FLOAT32, Distribution::UNIFORM, 0, 0},
      {{37, 53, 3}, Element::FLOAT32, Distribution::UNIFORM, 0xfedcba9876543210ull, 7},
      {{5000}, Element::FLOAT32, Distribution::UNIFORM, 42, 0xffffffffu},
      {{19, 23, 4}, Element::FLOAT16, Distribution::UNIFORM, 1, 2},
      {{64, 64, 4}, Element::FLOAT32, Distribution::NORMAL, 1234567, 0},
      {{3001}, Element::FLOAT32, Distribution::NORMAL, 99, 3},
      {{31, 17, 2}, Element::FLOAT16, Distribution::NORMAL, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(gpgpu::shapeText(c.shape) + " " + gpgpu::elementName(c.element) + " " +
                 gpgpu::distributionName(c.distribution));
    GpuArray out(&context, "r", c.shape, c.element);
    random.fill(out, c.seed, c.distribution, c.stream);
    const gpgpu::TexelGrid& grid = out.grid();
    std::vector<float> got = texels(out);
    int wrong = 0;
    for (std::size_t i = 0; i < grid.values; i++) {
      // Values lie texel by texel with channels together. In the {37, 53, 3} case value 160 is
      // texel 53, channel 1, at the start of the second row.
      const std::uint32_t texel = std::uint32_t(i / grid.channels);
      const int channel = int(i % grid.channels);
      const float want = expected(c.distribution, c.element, c.seed, c.stream, texel, channel);
      // Zero demands equality for uniforms. For normals the margin grows with the value but does
      // not vanish near zero: a FLOAT32 want of 3 allows 8e-5.
      const float tolerance = c.distribution == Distribution::UNIFORM ? 0.0f
                              : c.element == Element::FLOAT16 ? 4e-3f * (1 + std::fabs(want))
                                                              : 2e-5f * (1 + std::fabs(want));
      // Written as a negated comparison so that a NaN counts as wrong. Every mismatch is counted,
      // but only the first five are printed.
      if (!(std::fabs(got[i] - want) <= tolerance) && wrong++ < 5) {
        ADD_FAILURE() << "value " << i << ": " << got[i] << ", expected " << want;
      }
      if (c.distribution == Distribution::UNIFORM) {
        EXPECT_TRUE(got[i] >= 0 && got[i] < 1) << got[i];
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// A chunk filled at its place in the whole array holds the whole array's
// numbers there: the counter is the whole array's texel.
TEST(Random, AChunkAtItsPlaceHoldsTheWholeArraysNumbers) {
  GpuContext context(contextKind);
  gpgpu::Random random;
  GpuArray whole(&context, "whole", Shape{40, 60, 2});
  random.fill(whole, 77, Distribution::UNIFORM, 1);
  std::vector<float> all = texels(whole);
  GpuArray chunk(&context, "chunk", Shape{15, 25, 2});
  // The place is in texels of the whole array, whose 40 rows and 60 columns make it 60 wide and 40
  // high. The chunk covers columns 30 to 54 and rows 20 to 34.
  gpgpu::Place place;
  place.x = 30;
  place.y = 20;
  place.wholeWidth = 60;
  place.wholeHeight = 40;
  random.fill(chunk, 77, Distribution::UNIFORM, 1, place);
  std::vector<float> part = texels(chunk);
  for (int y = 0; y < 15; y++) {
    for (int x = 0; x < 25; x++) {
      for (int c = 0; c < 2; c++) {
        // The chunk's first value is compared with value (20 * 60 + 30) * 2 = 2460 of the whole
        // array. ASSERT stops at the first mismatch, since a wrong offset could fail all 750
        // values.
        ASSERT_EQ(part[(y * 25 + x) * 2 + c], all[((y + 20) * 60 + x + 30) * 2 + c])
            << x << ", " << y;
      }
    }
  }
}

TEST(Random, Uint8ArraysAndUnknownDistributionsAreRefused) {
  GpuContext context(contextKind);
  gpgpu::Random random;
  GpuArray bytes(&context, "bytes", Shape{4, 4}, Element::UINT8);
  try {
    random.fill(bytes, 1);
    // FAIL leaves the test at once without throwing, so the handler below sees only the library's
    // own refusal.
    FAIL() << "a uint8 array was filled";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::MISUSE);
    EXPECT_NE(std::string(error.what()).find("uint8"), std::string::npos) << error.what();
  }
  EXPECT_THROW(gpgpu::distributionNamed("gamma"), Error);
  EXPECT_EQ(gpgpu::distributionNamed("normal"), Distribution::NORMAL);
}

}  // namespace
