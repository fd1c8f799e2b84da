// The faster transfer paths against the plain ones, bit for bit: large
// read-backs in bands on helper contexts, and whole writes into kept
// storage no recent pass used. Each runs after a pass, so a path that
// read or wrote before the pass was done would show.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "classic/global_names.h"
#include "classic/site.h"
#include "gl/bands.h"
#include "lib/kernel.h"
#include "rules/format.h"
#include "tests/gl_support.h"

namespace {

using gpgpu::Element;
using gpgpu::Kernel;
using Shape = std::vector<std::size_t>;

std::size_t count(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t side : shape) n *= side;
  return n;
}

// Every one above the size from which reads go in bands: one to four
// channels (three is stored as RGBA on OpenGL ES), every element, and a
// one-dimensional array with padding in its last row.
struct Case {
  Shape shape;
  Element element;
};
const Case LARGE[] = {{{1100, 1000, 4}, Element::FLOAT32}, {{1500, 1400}, Element::FLOAT32},
                      {{1000, 1100, 3}, Element::FLOAT32}, {{1500, 1500, 2}, Element::FLOAT16},
                      {{2100, 2000, 4}, Element::UINT8},   {{2500003}, Element::FLOAT32}};

TEST(Transfers, BandedReadBacksAreThePlainOnesBitForBit) {
  GpuContext context(contextKind);
  gpgpu::GlState& gl = context.gl();
  Kernel copy(context, " gl_FragColor = texture2D(x, location);\n", {"x"});
  for (const Case& c : LARGE) {
    const std::string what = gpgpu::shapeText(c.shape) + " " + gpgpu::elementName(c.element);
    std::vector<unsigned char> in = someValues(count(c.shape), c.element, 3);
    GpuArray x(&context, "x", c.shape, c.element, in.data());
    GpuArray y(&context, "y", c.shape, c.element, GpuArray::Uncleared{});
    const std::size_t bytes = gpgpu::elementBytes(c.element), values = x.grid().values;
    // The whole array, and a run from inside the second row to inside the
    // last but one: a leading part row, whole rows, a trailing part row.
    const std::size_t channels = std::size_t(x.grid().channels);
    const std::size_t first = channels * (std::size_t(x.grid().width) + 3);
    const std::size_t part = values - first - channels * (std::size_t(x.grid().width) + 5);
    for (auto [from, n] : {std::pair<std::size_t, std::size_t>{0, values}, {first, part}}) {
      std::vector<std::vector<unsigned char>> got;
      for (bool banded : {false, true}) {
        gl.transfers.bandedReads = banded;
        copy.run(y, {&x});
        got.emplace_back(n * bytes, 0xAB);
        y.readValues(got.back().data(), from, n);
      }
      EXPECT_EQ(got[0], got[1]) << what << " from " << from;
      EXPECT_EQ(std::memcmp(got[1].data(), in.data() + from * bytes, n * bytes), 0) << what;
    }
  }
  gl.transfers.bandedReads = true;
  // A headless context with cores for them has its helpers; the window's
  // reads on its own thread.
  EXPECT_EQ(gpgpu::readBandsOf(gl) != nullptr,
            contextKind == HEADLESS && gpgpu::readBandCount(gl) >= 2);
}

// A whole write after a pass used the array goes into kept storage no pass
// used since, and the array is then as the plain path leaves it: its
// values, its edge mode, and what a pass reads across its edges.
TEST(Transfers, AWholeWriteAfterAPassTakesUnusedStorageAsThePlainPathWouldWrite) {
  GpuContext context(contextKind);
  gpgpu::GlState& gl = context.gl();
  gl.pool.clear();
  const Shape shape{512, 640, 4};  // 5 MiB
  const std::size_t n = count(shape);
  Kernel across(context,
                " gl_FragColor = texture2D(x, location - 3.0 * xScale)"
                " + 2.0 * texture2D(x, location + vec2(5.0, 7.0) * xScale);\n",
                {"x"});
  std::vector<unsigned char> first = someValues(n, Element::FLOAT32, 5);
  std::vector<unsigned char> second = someValues(n, Element::FLOAT32, 6);
  for (gpgpu::Edge edge :
       {gpgpu::Edge::CLAMP, gpgpu::Edge::WRAP, gpgpu::Edge::MIRROR, gpgpu::Edge::ZERO}) {
    if (edge == gpgpu::Edge::ZERO && !gl.borderClamp) continue;
    std::vector<std::vector<float>> got;
    for (bool unused : {false, true}) {
      gl.transfers.freshWrites = unused;
      // Kept storage of the key, which no pass has used: x and out take two.
      {
        GpuArray a(&context, "a", shape, Element::FLOAT32, GpuArray::Uncleared{});
        GpuArray b(&context, "b", shape, Element::FLOAT32, GpuArray::Uncleared{});
        GpuArray c(&context, "c", shape, Element::FLOAT32, GpuArray::Uncleared{});
      }
      GpuArray x(&context, "x", shape, Element::FLOAT32, first.data());
      GpuArray out(&context, "out", shape, Element::FLOAT32, GpuArray::Uncleared{});
      x.setEdge(edge);
      across.run(out, {&x});
      const GLuint before = x.Texture::id;
      x.setFilter(GL_LINEAR);
      x.writeValues(second.data());
      EXPECT_EQ(x.Texture::id != before, unused) << gpgpu::edgeName(edge);
      GLint filter = 0;
      x.Texture::bind(0);
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
      EXPECT_EQ(filter, GL_LINEAR);
      x.setFilter(GL_NEAREST);
      // No pass between two writes: the second stays in place.
      const GLuint written = x.Texture::id;
      x.writeValues(second.data());
      EXPECT_EQ(x.Texture::id, written);
      EXPECT_EQ(x.edge(), edge);
      across.run(out, {&x});
      got.emplace_back(n, -1.0f);
      out.readFloats(got.back().data());
      std::vector<unsigned char> back(n * 4);
      x.readValues(back.data());
      EXPECT_EQ(back, second) << gpgpu::edgeName(edge);
      gl.pool.clear();
    }
    EXPECT_EQ(got[0], got[1]) << gpgpu::edgeName(edge);
  }
  gl.transfers.freshWrites = true;
}

// An array made without data (cleared) and then written whole takes
// unused storage too, and reads back as written.
TEST(Transfers, AWriteAfterTheClearOfAnEmptyArrayReadsAsWritten) {
  GpuContext context(contextKind);
  gpgpu::GlState& gl = context.gl();
  gl.pool.clear();
  const Shape shape{512, 640, 4};
  std::vector<unsigned char> values = someValues(count(shape), Element::FLOAT32, 8);
  { GpuArray spare(&context, "spare", shape, Element::FLOAT32, GpuArray::Uncleared{}); }
  GpuArray fresh(&context, "fresh", shape, Element::FLOAT32);  // takes the spare, and clears it
  { GpuArray another(&context, "spare", shape, Element::FLOAT32, GpuArray::Uncleared{}); }
  const GLuint cleared = fresh.Texture::id;
  fresh.writeValues(values.data());
  EXPECT_NE(fresh.Texture::id, cleared);
  std::vector<unsigned char> back(values.size());
  fresh.readValues(back.data());
  EXPECT_EQ(back, values);
  gl.pool.clear();
}

}  // namespace
