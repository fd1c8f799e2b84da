// The library's image filters (lib/ndimage.h) against a host reference that
// follows SciPy's rules: every mode's fold, origins, uint8 in its own units,
// channels filtered each on its own; programs built once, weights as
// parameters; mistakes refused before any GL call. The Python suite holds
// them against scipy.ndimage itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/ndimage.h"
#include "tests/gl_support.h"

namespace {

namespace nd = gpgpu::ndimage;
using gpgpu::Element;
using gpgpu::Error;
using gpgpu::ErrorKind;
using Shape = std::vector<std::size_t>;

// SciPy's index of tap `i` on an axis of n, or -1 outside (constant).
int fold(int i, int n, const std::string& mode) {
  // An index inside the axis is the same in each mode, so the rules below only see taps past an
  // edge.
  if (i >= 0 && i < n) return i;
  // The -1 is no index; taps() turns it into cval.
  if (mode == "constant") return -1;
  if (mode == "nearest") return std::clamp(i, 0, n - 1);
  // C++'s % keeps the sign of i, so n is added and the remainder taken again: for n = 13, -1 gives
  // -1, then 12, the last cell.
  if (mode == "wrap") return ((i % n) + n) % n;
  // The edge cell is repeated, so the pattern has period 2n. For n = 13, i = -1 gives m = 25 and
  // cell 0; i = 13 gives m = 13 and cell 12.
  if (mode == "reflect") {
    int m = ((i % (2 * n)) + 2 * n) % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
  }
  // The edge cell is not repeated, so the period is 2n - 2: for n = 13, i = -1 gives m = 23 and
  // cell 1. An axis of one cell would make the period 0 and the % below undefined, hence the floor
  // of 1. Any mode name not matched above ends here too.
  int p = std::max(2 * n - 2, 1);  // mirror
  int m = ((i % p) + p) % p;
  return m < n ? m : p - m;
}

// The taps around (y, x) of a window rows x cols with SciPy's origin, one
// channel of a (H, W, C) block of doubles.
std::vector<double> taps(const std::vector<double>& a, int h, int w, int c, int channel, int y,
                         int x, int rows, int cols, std::vector<int> origin,
                         const std::string& mode, double cval) {
  // Filled row by row, the order of a weight block's values, so tap k belongs to weight k.
  std::vector<double> out;
  for (int i = 0; i < rows; i++) {
    for (int j = 0; j < cols; j++) {
      // A positive origin moves the window towards lower indices. Three rows with origin 1 start
      // at y - 2 and end at y; four columns with origin -1 run from x - 1 to x + 2.
      int yy = fold(y + i - (rows / 2 + origin[0]), h, mode);
      int xx = fold(x + j - (cols / 2 + origin[1]), w, mode);
      // One axis outside is enough for cval, and the test must come before the indexing, which a
      // -1 would send to a wrong cell.
      out.push_back(yy < 0 || xx < 0 ? cval : a[std::size_t((yy * w + xx) * c + channel)]);
    }
  }
  return out;
}

const char* const MODES[] = {"reflect", "mirror", "nearest", "wrap", "constant"};

TEST(Ndimage, CorrelateFollowsEachModeAndOrigin) {
  GpuContext context(contextKind);
  // Unequal sides, so that swapped axes cannot pass.
  const int h = 13, w = 17;
  std::vector<float> data(h * w);
  for (int i = 0; i < h * w; i++) data[i] = float((i * 37) % 101) / 7.0f;
  std::vector<double> host(data.begin(), data.end());
  GpuArray input(&context, "in", Shape{h, w}, data.data());
  GpuArray output(&context, "out", Shape{h, w});
  // The block has an even side and no symmetry, so a flipped kernel or a centre off by one changes
  // the sums.
  nd::Block weights{{3, 4}, {0.5, -1, 2, 0.25, 1, 3, -0.5, 0.125, 2, 1, 1, -2}};
  for (const char* mode : MODES) {
    // The 2.5 is the fill value, which shows in "constant" alone.
    nd::correlate(input, weights, output, mode, 2.5, {1, -1});
    std::vector<float> got(h * w);
    output.readFloats(got.data());
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        std::vector<double> t = taps(host, h, w, 1, 0, y, x, 3, 4, {1, -1}, mode, 2.5);
        double expected = 0;
        // Correlation, not convolution: the weights are applied unflipped.
        for (std::size_t k = 0; k < t.size(); k++) expected += t[k] * weights.values[k];
        ASSERT_NEAR(got[y * w + x], expected, 1e-4) << mode << " at " << y << ", " << x;
      }
    }
  }
}

// A uint8 photo's median and minimum are exact in bytes, each channel on its
// own; a Gaussian of it into float32 is in bytes too (0 to 255).
TEST(Ndimage, Uint8ChannelsAreFilteredInTheirOwnUnits) {
  GpuContext context(contextKind);
  const int h = 11, w = 9, c = 3;
  std::vector<std::uint8_t> bytes(h * w * c);
  // The i / 5 term breaks the regular step of 91, so neighbours and channels differ unevenly.
  for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = std::uint8_t((i * 91 + i / 5) % 256);
  std::vector<double> host(bytes.begin(), bytes.end());
  GpuArray input(&context, "in", Shape{h, w, c}, Element::UINT8, bytes.data());
  GpuArray output(&context, "out", Shape{h, w, c}, Element::UINT8);
  GpuArray floats(&context, "floats", Shape{h, w, c}, Element::FLOAT32);
  for (const char* mode : MODES) {
    for (bool median : {true, false}) {
      if (median) {
        // A single size stands for both image axes, never the channels: the host takes 3 x 3 taps.
        nd::median_filter(input, {3}, {}, output, mode, 7.0);
      } else {
        // An even side puts its extra tap before the centre: two columns are x - 1 and x.
        nd::minimum_filter(input, {3, 2}, {}, output, mode, 7.0);
      }
      std::vector<std::uint8_t> got(bytes.size());
      output.readValues(got.data());
      for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
          for (int ch = 0; ch < c; ch++) {
            std::vector<double> t = median ? taps(host, h, w, c, ch, y, x, 3, 3, {0, 0}, mode, 7)
                                           : taps(host, h, w, c, ch, y, x, 3, 2, {0, 0}, mode, 7);
            std::sort(t.begin(), t.end());
            // Nine sorted taps have their median at index 4; the minimum is the first of six.
            double expected = median ? t[t.size() / 2] : t[0];
            // A rank filter picks one of its taps, and the fill 7 is a whole byte too, so no
            // tolerance is needed.
            ASSERT_EQ(got[(y * w + x) * c + ch], expected)
                << mode << (median ? " median" : " minimum") << " at " << y << ", " << x;
          }
        }
      }
    }
  }
  // A float32 output keeps the fraction of the mean, which a byte could not hold.
  nd::uniform_filter(input, {3}, floats, "nearest");
  std::vector<float> mean(bytes.size());
  floats.readFloats(mean.data());
  // One sample stands for the whole: channel 1 at row 4, column 5, whose window lies inside the
  // array and needs no fold.
  std::vector<double> t = taps(host, h, w, c, 1, 4, 5, 3, 3, {0, 0}, "nearest", 0);
  double sum = 0;
  for (double v : t) sum += v;
  EXPECT_NEAR(mean[(4 * w + 5) * c + 1], sum / 9, 1e-3);
}

// New weights of the same size build nothing; the first call's programs
// are kept for the GL context.
TEST(Ndimage, NewWeightsBuildNoProgram) {
  GpuContext context(contextKind);
  std::vector<float> data(8 * 8, 1.0f);
  GpuArray input(&context, "in", Shape{8, 8}, data.data());
  GpuArray output(&context, "out", Shape{8, 8});
  nd::gaussian_filter(input, {1.0}, {0}, output);
  // Counting has to start after the first Gaussian, which may build its programs.
  CallCounter<PFNGLCREATESHADERPROC> compiles(shaderCreation());
  nd::gaussian_filter(input, {1.1}, {0}, output);  // the same radius: 4
  // Nine weights are the length of a radius 4 Gaussian, 2 * 4 + 1.
  nd::correlate1d(input, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, output);
  EXPECT_EQ(compiles.calls, 0);
  std::vector<float> got(64);
  output.readFloats(got.data());
  // Cell 27 is row 3, column 3. Over ones the sum is 1 + 2 + ... + 9 = 45, and as the taps span
  // rows -1 to 7, the default mode must supply a one for row -1.
  EXPECT_FLOAT_EQ(got[27], 45.0f);
}

// Linear resampling at given coordinates, against bilinear weights on the
// host ("nearest": the coordinate clamped into the array first); a zoom's
// shape rounds each side, ties to even.
TEST(Ndimage, ResamplingAtCoordinatesAndZoomShapes) {
  GpuContext context(contextKind);
  const int h = 7, w = 9;
  std::vector<float> data(h * w);
  for (int i = 0; i < h * w; i++) data[i] = float((i * 13) % 29);
  GpuArray input(&context, "in", Shape{h, w}, data.data());
  std::vector<float> at;
  // Rows run from -1.5 to 8.95 and columns from 9.75 down to -1.65, so the points leave the 7 x 9
  // array on all four sides.
  for (int i = 0; i < 4 * 5; i++) {
    at.push_back(-1.5f + 0.55f * float(i));  // row
    at.push_back(9.75f - 0.6f * float(i));   // column
  }
  // The last axis holds each point's (row, column) pair; the axes before it give the output's
  // shape.
  GpuArray coordinates(&context, "at", Shape{4, 5, 2}, at.data());
  GpuArray output(&context, "out", Shape{4, 5});
  nd::map_coordinates(input, coordinates, output, 1, "nearest");
  std::vector<float> got(20);
  output.readFloats(got.data());
  for (int k = 0; k < 20; k++) {
    // The first point, (-1.5, 9.75), clamps to (0, 8) and so expects data[8] = 104 % 29 = 17.
    double r = std::clamp(double(at[2 * k]), 0.0, h - 1.0);
    double c = std::clamp(double(at[2 * k + 1]), 0.0, w - 1.0);
    int r0 = int(std::floor(r)), c0 = int(std::floor(c));
    // On the last row or column the next neighbour would lie outside; it is held at the edge,
    // where its weight is 0 anyway.
    int r1 = std::min(r0 + 1, h - 1), c1 = std::min(c0 + 1, w - 1);
    double tr = r - r0, tc = c - c0;
    double expected = (1 - tr) * ((1 - tc) * data[r0 * w + c0] + tc * data[r0 * w + c1]) +
                      tr * ((1 - tc) * data[r1 * w + c0] + tc * data[r1 * w + c1]);
    EXPECT_NEAR(got[k], expected, 1e-4) << "at " << at[2 * k] << ", " << at[2 * k + 1];
  }
  EXPECT_EQ(nd::zoomShape(input, {0.5}), (Shape{4, 4}));  // 3.5 and 4.5: ties to even
  EXPECT_EQ(nd::zoomShape(input, {2.0, 1.0 / 3.0}), (Shape{14, 3}));
}

TEST(Ndimage, MistakesAreRefusedWithASentence) {
  GpuContext context(contextKind);
  GpuArray flat(&context, "flat", Shape{16});
  GpuArray rgb(&context, "rgb", Shape{6, 5, 3});
  // Shaped like the input, so that a case using it holds no second mistake.
  GpuArray rgbOut(&context, "rgbOut", Shape{6, 5, 3});
  // As many values as 'rgb' with the sides swapped: the shape has to be compared, not the count.
  GpuArray other(&context, "other", Shape{5, 6, 3});
  struct Case {
    std::string line;
    std::function<void()> act;
  } cases[] = {
      {"ndimage filters (H, W) and (H, W, C) arrays; 'flat' has shape (16,)",
       [&] { nd::uniform_filter(flat, {3}, flat); }},
      {"the output 'other' has shape (5, 6, 3); the input has (6, 5, 3)",
       [&] { nd::uniform_filter(rgb, {3}, other); }},
      {"ndimage writes its result into another array than its input 'rgb'",
       [&] { nd::uniform_filter(rgb, {3}, rgb); }},
      {"'edge' is not a mode of ndimage's filters: give reflect, mirror, nearest, wrap, "
       "constant, grid-mirror, grid-wrap or grid-constant",
       [&] { nd::uniform_filter(rgb, {3}, rgbOut, "edge"); }},
      {"axis -1 is the channel axis of an (H, W, C) array; ndimage filters axes 0 and 1 only",
       [&] { nd::sobel(rgb, -1, rgbOut); }},
      {"size of the channel axis must be 1; ndimage filters axes 0 and 1 only",
       [&] {
         // The third size falls on the channel axis.
         nd::uniform_filter(rgb, {3, 3, 3}, rgbOut);
       }},
      {"origin 2 is out of range for weights of 3 along an axis (-1 to 1)",
       [&] {
         nd::correlate1d(rgb, {1, 2, 1}, 0, rgbOut, "reflect", 0, 2);
       }},
      {"a window of 17 x 17 takes 289 taps; ndimage takes at most 256 in one pass",
       [&] {
         // The 289 values fit the shape, leaving the number of taps as the only mistake.
         nd::correlate(rgb, {{17, 17, 1}, std::vector<double>(289, 1.0)}, rgbOut);
       }},
      {"a window of 9 x 9 takes 81 taps; ndimage takes at most 49 in one pass for a rank filter",
       [&] { nd::median_filter(rgb, {9}, {}, rgbOut); }},
      {"ndimage takes flat structuring elements only: give a footprint, not a structure",
       [&] {
         // Even a structure of zeros is refused.
         nd::grey_dilation(rgb, {}, {}, {{3, 3, 1}, std::vector<double>(9, 0.0)}, rgbOut);
       }},
      {"ndimage interpolates with order 0 or 1 only, not 3 (SciPy's default 3 is a cubic "
       "spline): give order=0 or order=1",
       [&] { nd::shift(rgb, {1.5}, rgbOut); }},
      {"the output 'rgbOut' has shape (6, 5, 3); the result has (12, 10, 3)",
       [&] { nd::zoom(rgb, {2.0}, rgbOut, 1); }},
      {"give either a size or a footprint, not both",
       [&] {
         // The footprint of ones describes the same 3 x 3 window as the size, and the pair is
         // refused all the same.
         nd::minimum_filter(rgb, {3}, {{3, 3, 1}, std::vector<double>(9, 1.0)}, rgbOut);
       }},
  };
  for (const Case& c : cases) {
    try {
      c.act();
      // This failure neither throws nor returns, so the remaining cases still run.
      ADD_FAILURE() << "not refused: " << c.line;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::MISUSE);
      // The whole sentence is compared: a reworded message in the library must be changed here as
      // well.
      EXPECT_EQ(std::string(e.what()), c.line);
    }
  }
}

}  // namespace
