#pragma once

// Random numbers on the GPU: Philox4x32-10, the counter-based generator of
// Random123 (Salmon et al., "Parallel random numbers: as easy as 1, 2, 3",
// SC 2011), run by a kernel body, one counter a texel, so that every texel
// draws its own numbers independently of every other and of how a call is
// cut into chunks or tiles.
//
// Key: the 64-bit seed as two 32-bit words, the low word first. Counter:
// (texel, stream, 0, 0), where texel is the texel's index in the whole
// array's grid (row * width + column, wholeTexel and wholeSize of a kernel)
// and stream a 32-bit word the caller chooses to draw again with one seed.
// Channel c of a texel takes word c of the four the generator gives: an
// (H, W) array holds word 0 of counters 0, 1, ..., an (H, W, C) array words
// 0 to C - 1, and a one-dimensional array, four values a texel, every word
// of counters 0, 1, ... in turn (value i is word i % 4 of counter i / 4).
//
// A float32 uniform is the word's top 24 bits times 2^-24: every multiple of
// 2^-24 in [0, 1), each equally likely, exactly the same on every GL. A
// float16 uniform is its top 11 bits times 2^-11, which float16 holds
// exactly (a 24-bit value rounded to float16 could round up to 1). A normal
// is Box-Muller on words 2k and 2k + 1 of the counter: u1 = (top 24 bits +
// 1) * 2^-24 in (0, 1], u2 = top 24 bits * 2^-24, giving sqrt(-2 ln u1)
// cos(2 pi u2) in channel 2k and sqrt(-2 ln u1) sin(2 pi u2) in channel
// 2k + 1; GL's log, cos and sin are not exact, so a normal agrees with a
// host's to a few units in its last places, not bit for bit.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel.h"

namespace gpgpu {

using PhiloxWords = std::array<std::uint32_t, 4>;
using PhiloxKey = std::array<std::uint32_t, 2>;

// Philox4x32-10 of `counter` under `key`, on the host: Random123's
// philox4x32(ctr, key) with its default of ten rounds.
PhiloxWords philox4x32(PhiloxWords counter, PhiloxKey key);
// The key of a 64-bit seed: its low word, then its high word.
PhiloxKey philoxKey(std::uint64_t seed);

enum class Distribution { UNIFORM, NORMAL };
// "uniform", "normal".
const char* distributionName(Distribution distribution);
// Every distribution's name, in the order above.
std::vector<std::string> distributionNames();
// The distribution of that name; throws Error (MISUSE) for any other.
Distribution distributionNamed(const std::string& name);

// The GLSL of the generator, a prelude: `uvec4 gpgpuPhilox(uvec4 counter,
// uvec2 key)` as philox4x32 above, with the 32 x 32 -> 64-bit products
// built from 16-bit halves (umulExtended is GLSL 4.00 and ES 3.10, newer
// than the toolkit's dialects). It needs unsigned integers: on the
// compatibility profile a kernel that uses it is built with
// GL_EXT_gpu_shader4 (see rules/dialect.h).
extern const char* const PHILOX_GLSL;

// Throws Error (MISSING_FEATURE) when `context`'s GL cannot run the
// generator: the compatibility profile without GL_EXT_gpu_shader4.
void requireRandom(Context& context);
// Throws Error (MISUSE) for an element random numbers cannot fill: uint8.
void checkRandomElement(Element element);
// The same for an array's element.
void checkRandomTarget(const Array& array);

// Fills arrays with random numbers, its kernels built at first use and kept
// (one a distribution) for the GL context they were built on.
class Random {
 public:
  Random() = default;
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  // Every value of `out` drawn from `distribution` under `seed` and
  // `stream`, as described above. `place` puts `out` in a larger array (a
  // chunk of it), whose texels then give the counters; its firstPass is
  // unused. Refuses what requireRandom and checkRandomTarget refuse.
  void fill(Array& out, std::uint64_t seed, Distribution distribution = Distribution::UNIFORM,
            std::uint32_t stream = 0, const Place& place = {});

 private:
  std::map<Distribution, std::unique_ptr<Kernel>> kernels_;
};

}  // namespace gpgpu
