#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernel.h"

namespace gpgpu {

enum class ReduceOp { SUM, MIN, MAX };

// "sum", "min", "max".
const char* reduceOpName(ReduceOp op);
// Every op's name, in the order above.
std::vector<std::string> reduceOpNames();
// The op of that name; throws Error (MISUSE) for any other.
ReduceOp reduceOpNamed(const std::string& name);

// The stop of an iterate by a reduction: after every `every`-th pass the
// first output is reduced by `op`, and the run ends after the pass whose
// reduction has channel 0 below `below` (where `stops`; otherwise the
// reductions only go on). gpgpu-run's --reduce-every K OP --stop-below X
// and Python's iterate(every=K, reduce=OP, stop_below=X) both decide so.
struct ReduceStop {
  // Throws Error (MISUSE) for an op that is not "sum", "min" or "max", an
  // `every` below 1, or a `below` that is not finite.
  ReduceStop(const std::string& opName, int every, bool stops = false, double below = 0);

  // Whether the pass's count is one to reduce after.
  bool due(int pass) const { return pass % every == 0; }
  // Whether the run goes on after a pass of that reduction.
  bool goesOn(const std::vector<float>& reduced) const {
    return !(stops && !reduced.empty() && reduced[0] < below);
  }

  ReduceOp op;
  int every;
  bool stops;
  double below;
};

using Float4 = std::array<float, 4>;

// Reduces an array to four floats, one for each channel, in passes on the
// GPU that each combine a square block of texels into one: 4 x 4 while the
// grid is larger than 256 x 256 texels, 8 x 8 after (the blocks of the last
// row and column of a side that is not a multiple cut short), so that a
// 2048 x 2048 array takes 5 passes; only the four floats are read back. A
// sum adds in a tree of float32 partial sums, within each block too: each
// result has at most ceil(log2(width)) + ceil(log2(height)) roundings,
// about log2(texels), not one a texel. min and max are exact. A NaN
// anywhere makes the channel NaN, as NumPy's sum, min and max do. A uint8
// array is reduced in its own units, its bytes 0 to 255 (the first pass
// rounds each value it reads to its byte): a sum is then NumPy's exact
// integer while every partial sum of a channel, and so the sum itself, stays
// below 2^24, and rounds as a float32 sum beyond.
//
// The passes' results are kept for the next reductions of the same sizes:
// those of the last KEPT_SCRATCH sizes used, and no more bytes than the
// context's storage pool may hold (StoragePool::cap). What passes either
// goes back to the pool when a reduction ends, so that a process that
// reduces arrays of thousands of sizes holds steady.
class Reducer {
 public:
  explicit Reducer(Context& context);
  ~Reducer();
  Reducer(const Reducer&) = delete;
  Reducer& operator=(const Reducer&) = delete;

  // The array's own values (a one-dimensional array's padding left out), or
  // only its first `floats` values in texel order; 0 means its own. Every
  // channel of the texture is reduced: those past the array's channels
  // hold the identity (0 for a sum, +inf for min, -inf for max). A uint8
  // array's in its bytes, 0 to 255.
  Float4 reduce(Array& array, ReduceOp op, std::size_t floats = 0);

  // One number a channel of the array's grid (one for (H, W), C for
  // (H, W, C), four for a one-dimensional array's four lanes), in the
  // array's own units: a uint8 array's as 0 to 255, as NumPy's would be.
  std::vector<float> reduceArray(Array& array, ReduceOp op);
  // The map form over the texels of `grid`, its channels counted so.
  std::vector<float> reduceMap(Kernel& map, const TexelGrid& grid, ReduceOp op,
                               const Arrays& inputs = {}, const Values& values = {},
                               const Place& place = {});

  // The single output of `map` over a width x height grid, reduced, with no
  // array of the caller's for it: a kernel body that reads any arrays and
  // parameters, whose gl_FragColor is what gets reduced. Empty `inputs`
  // take the arrays of the map's input names in the Reducer's context. A
  // texel the map discards is left out (it counts as the identity); one it
  // runs through without assigning gl_FragColor counts as 0. `place` is
  // the map's, as for Kernel::run: its pass number, for a map that follows
  // a pass of an iteration.
  Float4 reduce(Kernel& map, int width, int height, ReduceOp op, const Arrays& inputs = {},
                const Values& values = {}, std::size_t floats = 0, const Place& place = {});

  // How many sizes of pass results a Reducer keeps between reductions.
  static constexpr std::size_t KEPT_SCRATCH = 16;
  // The pass results kept now: their count and bytes.
  std::size_t scratchCount() const { return scratch_.size(); }
  std::size_t scratchBytes() const;

 private:
  // role 0: a pass's result; 1: a map's result, which a pass reads.
  Array& scratch(int width, int height, int role = 0);
  // Gives the least recently used scratch back to the pool while more than
  // the bounds above is kept.
  void trimScratch();
  // A pass over blocks of block x block texels, with or without the checks
  // for texels past the grid or past the counted floats, reading a uint8
  // source as its bytes (`bytes`) or as it samples.
  Kernel& step(ReduceOp op, int block, bool checked, bool bytes);

  Context* context_;
  Context own_;  // the scratch arrays, out of the caller's kernels' sight
  struct Scratch {
    std::tuple<int, int, int> key;
    std::unique_ptr<Array> array;
  };
  std::list<Scratch> scratch_;  // the most recently used first
  std::map<std::tuple<ReduceOp, int, bool, bool>, std::unique_ptr<Kernel>> steps_;
};

}  // namespace gpgpu
