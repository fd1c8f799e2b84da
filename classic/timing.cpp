/*
 * Measures the mean time of a GL pass: warm it up, repeat it until enough time has passed, then
 * divide by the count, with the pipeline drained before each clock reading so queued draws are
 * included.
 */
#include "classic/timing.h"

#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "classic/window.h"
#include "gl/context.h"
#include "lib/settle.h"

namespace {
constexpr double MIN_TIMED_SECONDS = 0.01;
}  // namespace

bool keepTiming(double start, double now) { return now - start < MIN_TIMED_SECONDS; }

void warmUp(const std::function<void()>& pass) { gpgpu::settle(gpgpu::livingGl().entries, pass); }

double timeSeries(const std::function<void()>& pass) {
  // Each pass writes the same result, so the warm-up's draws change nothing.
  warmUp(pass);
  double start = elapsedSeconds();
  int passes = 0;
  double now;
  // Testing after the pass keeps the count at least 1 for the division; 3 ms passes stop after
  // four, at 12 ms.
  do {
    ++passes;
    pass();
    now = elapsedSeconds();
  } while (keepTiming(start, now));
  return (now - start) / passes;
}

void printTiming(double perPass, int width, int height) {
  // Multiplying by 1e-9 first makes the product a double, so large sizes cannot overflow int;
  // 0.002 s over 1000x1000 gives 2 ns/pixel, or 0.5 Gpixels/second.
  double nsPerPixel = perPass / (width * 1e-9 * height);
  std::printf("%.3f ms to draw %dx%d pixels: %.2f ns/pixel; %.2f Gpixels/second\n", perPass * 1000,
              width, height, nsPerPixel, 1 / nsPerPixel);
}

double elapsedSeconds() {
  const gpgpu::GlState& gl = gpgpu::livingGl();
  gl.entries.finish();
  return gl.elapsedMilliseconds() * 0.001;
}
