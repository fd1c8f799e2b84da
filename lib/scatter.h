#pragma once

// Scatters: passes that write where they do not read, drawn as points added
// into a float32 array (gl/points.h), so that counts are exact integers up
// to 2^24 a texel. A histogram counts each value of an array into the bin
// of its channel (up to 4096 bins gathered by fragment passes instead, whose
// blocks' counts the host adds); a scatter-add adds each texel of one array
// into the texel of another that an index array names.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kernel.h"
#include "reduce.h"

namespace gpgpu {

// The bin edges NumPy's histogram gives an array of `element` for `bins`
// bins over [lo, hi]: numpy.linspace(lo, hi, bins + 1) in float64, rounded
// to nearest in the element for float32 and float16 (NumPy's edges take the
// data's float type), and float64 for uint8. Throws Error (MISUSE) for bins
// below 1 or past `maxBins`, and for a range NumPy refuses (lo > hi, not
// finite).
std::vector<double> histogramEdges(Element element, std::size_t bins, double lo, double hi,
                                   std::size_t maxBins);

struct Histogram {
  // `rows` histograms of `bins` counts, row r the counts of channel r (one
  // row for an (H, W) or a one-dimensional array, C for (H, W, C)), and
  // each row's bins + 1 edges.
  std::size_t rows = 0, bins = 0;
  std::vector<double> counts;
  std::vector<std::vector<double>> edges;
};

// Its programs and scratch arrays live on the GL context of the Context
// it is made with, which it keeps alive; it may be used on arrays of any
// Context of that GL context.
class Scatter {
 public:
  explicit Scatter(Context& context);
  ~Scatter();
  Scatter(const Scatter&) = delete;
  Scatter& operator=(const Scatter&) = delete;

  // numpy.histogram(channel, bins, range) of each channel of `array`: a
  // value v is counted in bin k when edge k <= v < edge k + 1, the last bin
  // closed (v equal to its upper edge counts in it), as NumPy compares (in
  // the data's float type for float32 and float16, exactly against float64
  // edges for uint8, whose values count as their bytes 0 to 255); a value
  // outside the range, and NaN, is not counted. Without a range each
  // channel's is its own minimum and maximum (lo - 0.5 and hi + 0.5 when
  // they are equal), NumPy's default; a channel holding NaN or infinity is
  // then refused, as NumPy refuses it. Counts are exact: up to 4096 bins
  // each block of at most 2^22 values is counted on the GPU and the blocks
  // added in float64, past that (points added into one float32 texel a bin)
  // up to 2^24 a bin. Throws Error (MISSING_FEATURE) for more than 4096 bins
  // where GL cannot add points (requireAddedPoints), (MISUSE) for bins or a
  // range histogramEdges refuses.
  Histogram histogram(Array& array, std::size_t bins,
                      std::optional<std::pair<double, double>> range = std::nullopt);

  // numpy.add.at(out.reshape(H * W, C), index, values): for each texel of
  // `index` (channel 0, a whole number: the texel row * W + column of `out`)
  // the same texel of `values` is added into that texel of `out`. `out` is
  // float32 (H, W) or (H, W, C); `index` a float32 array of one channel,
  // `values` a float array of `out`'s channels, both of one grid (of any
  // size). An index that is not a whole number in [0, H * W) (negative, too
  // large, NaN) adds nothing. Each sum is float32 additions in an order GL
  // chooses, exact while the sums are integers below 2^24. Refused (Error,
  // MISUSE): arrays of other elements, channels or grids than that.
  void add(Array& out, Array& index, Array& values);

 private:
  Program& program(int which);
  Kernel& kernel(int which);
  // The counts of a histogram of `bins` gathered by fragment passes.
  void gather(Array& array, Array& edges, std::size_t bins, bool rowOfChannel,
              std::vector<double>& counts);

  Context own_;  // the counts and edges arrays, out of the caller's kernels' sight
  std::map<int, std::unique_ptr<Program>> programs_;
  std::map<int, std::unique_ptr<Kernel>> kernels_;
  std::unique_ptr<Reducer> reducer_;
};

}  // namespace gpgpu
