#pragma once

#include <memory>
#include <vector>

#include "../rules/format.h"

namespace gpgpu {

class GlState;
class Texture;

// Helper GL contexts that share one headless context's objects, each
// current on a thread of its own, reading a texture's rows in bands at
// once. llvmpipe reads back on the calling thread alone, at one core's
// memory speed; a large read in bands on several threads, into the same
// memory, takes less than half the time.
class ReadBands {
 public:
  // `count` helpers sharing `gl`'s objects (a headless context's). Throws
  // Error (MISSING_FEATURE) when EGL makes no sharing context, or one
  // cannot be made current on its thread.
  ReadBands(GlState& gl, int count);
  // Each helper's thread ends, leaving no GL object behind, and its
  // context is destroyed.
  ~ReadBands();
  ReadBands(const ReadBands&) = delete;
  ReadBands& operator=(const ReadBands&) = delete;

  int count() const { return int(helpers_.size()); }

  // Rows y to y + rows - 1 of `texture` (a texture of the context), as
  // readTexels gives them (`channels` of `element` a texel, packed), into
  // `out`: waits for the context's queued work, then for every band. False
  // when a helper's read failed (`out` then holds what the others read).
  // Called on the context's thread, with it current.
  bool read(const Texture& texture, int y, int rows, int channels, Element element, void* out);

 private:
  struct Helper;
  void stop() noexcept;
  GlState* gl_;
  std::vector<std::unique_ptr<Helper>> helpers_;
};

// The context's helpers, made the first time they are asked for and kept
// with it; null for a window's context, in a child made by fork, and where
// they cannot be made (not tried again for that context). On the context's
// thread.
ReadBands* readBandsOf(GlState& gl);

// How many helpers readBandsOf makes: one for each two of the cores the
// context may use (its llvmpipe threads where they were asked for, else
// the machine's), at most 8; below 2, none.
int readBandCount(const GlState& gl);

}  // namespace gpgpu
