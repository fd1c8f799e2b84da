// Histograms and scatter-adds: points added into float32 arrays, counted
// exactly, with NumPy's edges and comparisons.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "classic/global_names.h"
#include "lib/scatter.h"
#include "tests/gl_support.h"

namespace {

using gpgpu::Element;
using gpgpu::Error;
using gpgpu::ErrorKind;
using Shape = std::vector<std::size_t>;

// Values on every edge, between them, outside the range and NaN; each
// channel of an (H, W, 2) array its own histogram.
TEST(Scatter, HistogramsCountEdgesAsNumPyDoes) {
  GpuContext context(contextKind);
  gpgpu::Scatter scatter(context);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Channel 0: edges 0, 0.25, 0.5, 0.75, 1; channel 1 the same values + 2.
  const std::vector<float> values = {0.0f, 2.0f, 0.25f, 2.25f, 0.5f,  2.5f, 1.0f, 3.0f,
                                     0.3f, 2.3f, -0.1f, 1.9f,  1.01f, 3.1f, nan,  nan};
  GpuArray a(&context, "a", Shape{2, 4, 2}, values);
  gpgpu::Histogram h = scatter.histogram(a, 4, std::make_pair(0.0, 1.0));
  ASSERT_EQ(h.rows, 2u);
  ASSERT_EQ(h.bins, 4u);
  EXPECT_EQ(h.counts, (std::vector<double>{1, 2, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(h.edges[0], (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  // Without a range each channel takes its own (NaN refused).
  GpuArray b(&context, "b", Shape{4}, std::vector<float>{1, 2, 3, 4});
  h = scatter.histogram(b, 3);
  EXPECT_EQ(h.counts, (std::vector<double>{1, 1, 2}));
  EXPECT_EQ(h.edges[0].front(), 1);
  EXPECT_EQ(h.edges[0].back(), 4);
  for (auto [bins, lo, hi] : {std::tuple{0, 0.0, 1.0}, {4, 1.0, 0.0}, {4, 0.0, HUGE_VAL}}) {
    try {
      scatter.histogram(a, std::size_t(bins), std::make_pair(lo, hi));
      ADD_FAILURE() << "refused nothing for " << bins << " bins over " << lo << ", " << hi;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::MISUSE);
    }
  }
}

// uint8 values are their bytes, compared exactly with float64 edges.
TEST(Scatter, ByteHistogramsCompareBytesWithTheEdges) {
  GpuContext context(contextKind);
  gpgpu::Scatter scatter(context);
  std::vector<unsigned char> bytes(256);
  for (int i = 0; i < 256; i++) bytes[i] = static_cast<unsigned char>(i);
  GpuArray a(&context, "a", Shape{16, 16}, Element::UINT8, bytes.data());
  // Edges 0, 85, 170, 255: the last bin holds 170 to 255 inclusive.
  gpgpu::Histogram h = scatter.histogram(a, 3, std::make_pair(0.0, 255.0));
  EXPECT_EQ(h.counts, (std::vector<double>{85, 85, 86}));
  // Edges 10.5, 20.5: 11 to 20.
  h = scatter.histogram(a, 1, std::make_pair(10.5, 20.5));
  EXPECT_EQ(h.counts, (std::vector<double>{10}));
}

TEST(Scatter, AddsEachTexelWhereItsIndexSays) {
  GpuContext context(contextKind);
  gpgpu::Scatter scatter(context);
  GpuArray out(&context, "out", Shape{2, 3, 2}, std::vector<float>(12, 1.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  GpuArray index(&context, "index", Shape{2, 4}, std::vector<float>{0, 5, 5, 2, -1, 6, nan, 1.5f});
  std::vector<float> values;
  for (int i = 0; i < 8; i++) values.insert(values.end(), {float(i + 1), float(10 * (i + 1))});
  GpuArray added(&context, "added", Shape{2, 4, 2}, values);
  scatter.add(out, index, added);
  std::vector<float> got(12);
  out.readFloats(got);
  EXPECT_EQ(got, (std::vector<float>{2, 11, 1, 1, 5, 41, 1, 1, 1, 1, 6, 51}));
  EXPECT_THROW(scatter.add(out, added, index), Error);
}

}  // namespace
