#include "lib/settle.h"

#include <algorithm>
#include <chrono>

#include "gl/entry.h"

namespace gpgpu {

void settle(const GlEntries& gl, const std::function<void()>& pass) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration budget = std::chrono::milliseconds(20),
                        slow = std::chrono::milliseconds(10);
  Clock::duration spent{}, fastest = Clock::duration::max(), last{};
  int draws = 0;
  auto draw = [&] {
    Clock::time_point start = Clock::now();
    pass();
    gl.finish();
    last = Clock::now() - start;
    if (draws > 0) spent += last;  // the first draw's compile is not the pass's time
    fastest = std::min(fastest, last);
    draws++;
  };
  draw();
  draw();
  // A pass this slow is timed as one pass, which the renderer's later
  // compile cannot reach.
  if (last >= slow) return;
  // Counted in draws, not time, up to the sixth: a busy machine slows every
  // draw, not the renderer's compile schedule.
  while (draws < 6 || (draws < 8 && spent < budget)) draw();
  while (draws < 16 && last > 2 * fastest) draw();
}

}  // namespace gpgpu
