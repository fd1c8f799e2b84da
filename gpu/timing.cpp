#include "gpu/timing.h"

#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "window/gl_state_lib.h"
#include "window/window.h"

namespace {
constexpr double MIN_TIMED_SECONDS = 0.01;
}  // namespace

bool keepTiming(double start, double now) { return now - start < MIN_TIMED_SECONDS; }

void warmUp(const std::function<void()>& pass) { warmUp(gpgpu::livingGl().entries, pass); }

void warmUp(const gpgpu::GlEntries& gl, const std::function<void()>& pass) {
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

double timeSeries(const std::function<void()>& pass) {
  // Each pass writes the same result, so the warm-up's draws change nothing.
  warmUp(pass);
  double start = elapsedSeconds();
  int passes = 0;
  double now;
  do {
    ++passes;
    pass();
    now = elapsedSeconds();
  } while (keepTiming(start, now));
  return (now - start) / passes;
}

void printTiming(double perPass, int width, int height) {
  double nsPerPixel = perPass / (width * 1e-9 * height);
  std::printf("%.3f ms to draw %dx%d pixels: %.2f ns/pixel; %.2f Gpixels/second\n", perPass * 1000,
              width, height, nsPerPixel, 1 / nsPerPixel);
}

double elapsedSeconds() {
  const gpgpu::GlState& gl = gpgpu::livingGl();
  gl.entries.finish();
  return gl.elapsedMilliseconds() * 0.001;
}
