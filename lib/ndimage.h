#pragma once

// Image filters with scipy.ndimage's names, argument order and defaults,
// run on the GPU over (H, W) and (H, W, C) arrays of every element type.
//
// Each filters the two grid axes (0: rows, 1: columns); the C channels of an
// (H, W, C) array are filtered each on its own, so the result is SciPy's
// with size 1 (sigma 0, a weight axis of length 1) on the channel axis.
// Every argument SciPy takes before `output` is given here too, since C++'s
// defaults must trail; the ones after it keep SciPy's defaults.
//
// Modes (SciPy's names): "reflect" (d c b a | a b c d | d c b a, also
// "grid-mirror"), "mirror" (d c b | a b c d | c b a), "nearest", "wrap"
// ("grid-wrap") and "constant" ("grid-constant", with cval). reflect, wrap,
// nearest and constant with a cval of 0 read past the array through the
// texture's own edge (Array::edge: MIRROR, WRAP, CLAMP, ZERO), which a call
// sets on its input for its passes and gives back after; mirror and any
// other cval fold each tap's index in the kernel.
//
// Values are read in the input's own units (a uint8 array's bytes as 0 to
// 255, not as a kernel samples them) and written in the output's: a uint8
// output rounds to nearest and saturates at 0 and 255, where SciPy
// truncates and wraps around. Sums are float32 sums; min, max and median
// are exact. A pass with several passes keeps float32 values between them.
// Each operation builds its programs once per GL context and keeps them;
// weights are the programs' parameters, so new weights of the same size
// build nothing.
//
// Refused with Error (MISUSE), before any GL call: an input that is not
// (H, W) or (H, W, C); an output of another shape, or the input itself; a
// mode SciPy lacks; an axis, size, origin, sigma or order SciPy would
// refuse or that does not filter the grid axes alone; weights past the
// limits below.

#include <cstddef>
#include <string>
#include <vector>

#include "array.h"

namespace gpgpu {
namespace ndimage {

// An n-dimensional block of numbers in C order (weights, a footprint, a
// structuring element): (rows, columns) for any input, or (rows, columns,
// 1) for an (H, W, C) one. An empty shape means none was given.
struct Block {
  std::vector<std::size_t> shape;
  std::vector<double> values;
  bool empty() const { return shape.empty(); }
};

// The most taps one pass may have: a 1-D pass's weights, a 2-D window's
// taps (15 x 15 and 16 x 16 fit), and a median's (7 x 7 fits).
constexpr int MAX_TAPS_1D = 255;
constexpr int MAX_TAPS_2D = 256;
constexpr int MAX_RANK_TAPS = 49;

// The modes' names as SciPy spells them, the grid- aliases after.
std::vector<std::string> modeNames();
// Throws Error (MISUSE) for a name that is not a mode.
void checkMode(const std::string& mode);

// `origin` holds one number for both grid axes, one for each grid axis, or
// one for each axis of the input (3 for (H, W, C), with a 0 for the
// channels); `size` and `sigma` likewise (the channels' 1 and 0).
void correlate(Array& input, const Block& weights, Array& output,
               const std::string& mode = "reflect", double cval = 0.0,
               const std::vector<int>& origin = {0});
void convolve(Array& input, const Block& weights, Array& output,
              const std::string& mode = "reflect", double cval = 0.0,
              const std::vector<int>& origin = {0});
// Along `axis` (0 or 1, or negative from the end: -1 is a channel axis of
// an (H, W, C) input, which is refused).
void correlate1d(Array& input, const std::vector<double>& weights, int axis, Array& output,
                 const std::string& mode = "reflect", double cval = 0.0, int origin = 0);
void convolve1d(Array& input, const std::vector<double>& weights, int axis, Array& output,
                const std::string& mode = "reflect", double cval = 0.0, int origin = 0);

void uniform_filter(Array& input, const std::vector<int>& size, Array& output,
                    const std::string& mode = "reflect", double cval = 0.0,
                    const std::vector<int>& origin = {0});
// SciPy's kernel: radius int(truncate * sigma + 0.5) (or `radius` where
// given), weights exp(-x^2 / 2 sigma^2) normalized, times SciPy's
// polynomial for `order` (one an axis, or one for both) derivatives. An axis
// of sigma 0 is not filtered.
void gaussian_filter(Array& input, const std::vector<double>& sigma, const std::vector<int>& order,
                     Array& output, const std::string& mode = "reflect", double cval = 0.0,
                     double truncate = 4.0, const std::vector<int>& radius = {});
void sobel(Array& input, int axis, Array& output, const std::string& mode = "reflect",
           double cval = 0.0);
void prewitt(Array& input, int axis, Array& output, const std::string& mode = "reflect",
             double cval = 0.0);
void laplace(Array& input, Array& output, const std::string& mode = "reflect", double cval = 0.0);
void gaussian_laplace(Array& input, const std::vector<double>& sigma, Array& output,
                      const std::string& mode = "reflect", double cval = 0.0,
                      double truncate = 4.0);

// `size` (empty: none) or `footprint` (empty: none), exactly one of them.
void median_filter(Array& input, const std::vector<int>& size, const Block& footprint,
                   Array& output, const std::string& mode = "reflect", double cval = 0.0,
                   const std::vector<int>& origin = {0});
void minimum_filter(Array& input, const std::vector<int>& size, const Block& footprint,
                    Array& output, const std::string& mode = "reflect", double cval = 0.0,
                    const std::vector<int>& origin = {0});
void maximum_filter(Array& input, const std::vector<int>& size, const Block& footprint,
                    Array& output, const std::string& mode = "reflect", double cval = 0.0,
                    const std::vector<int>& origin = {0});
// Flat structuring elements only: a `structure` is refused.
void grey_dilation(Array& input, const std::vector<int>& size, const Block& footprint,
                   const Block& structure, Array& output, const std::string& mode = "reflect",
                   double cval = 0.0, const std::vector<int>& origin = {0});
void grey_erosion(Array& input, const std::vector<int>& size, const Block& footprint,
                  const Block& structure, Array& output, const std::string& mode = "reflect",
                  double cval = 0.0, const std::vector<int>& origin = {0});

// Resampling with SciPy's interpolation rules, of order 0 (the nearest
// input texel: index floor(c + 0.5)) or 1 (linear along each grid axis);
// SciPy's default order 3 (a cubic spline) is refused; `prefilter` has
// nothing to do for orders 0 and 1 and is taken as SciPy takes it there.
// Modes as SciPy's for
// interpolation: "constant" gives cval wherever a coordinate is outside
// 0..n-1 and "grid-constant" reads cval for each tap past the edge; "wrap"
// has period n - 1 and "grid-wrap" period n; "reflect" ("grid-mirror"),
// "mirror" and "nearest" as for filters, the coordinate reflected first.
// Each output texel's coordinate along an axis is computed in float32.
std::vector<std::string> interpolationModeNames();

// The output's shape for `zoom` (one factor, one a grid axis, or one an
// axis with 1 for the channels): each grid side round(side * zoom), ties
// to even as Python's round.
std::vector<std::size_t> zoomShape(const Array& input, const std::vector<double>& zoom);
// Output texel i along an axis reads input coordinate i * (n_in - 1) /
// (n_out - 1); grid_mode is refused.
void zoom(Array& input, const std::vector<double>& zoom, Array& output, int order = 3,
          const std::string& mode = "constant", double cval = 0.0, bool prefilter = true,
          bool grid_mode = false);
// Output texel i reads input coordinate i - shift.
void shift(Array& input, const std::vector<double>& shift, Array& output, int order = 3,
           const std::string& mode = "constant", double cval = 0.0, bool prefilter = true);
// Output texel (i, j) reads the input at the coordinates `coordinates`
// holds there: an (H', W', 2) float32 array of (row, column), the output
// (H', W') or (H', W', C) as the input has channels.
void map_coordinates(Array& input, Array& coordinates, Array& output, int order = 3,
                     const std::string& mode = "constant", double cval = 0.0,
                     bool prefilter = true);

}  // namespace ndimage
}  // namespace gpgpu
