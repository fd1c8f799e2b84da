#include "gpu/timing.h"

#include <GL/glew.h>

#include <cstdio>

#include "window/window.h"

namespace {
constexpr double MIN_TIMED_SECONDS = 0.01;
}  // namespace

bool keepTiming(double start, double now) { return now - start < MIN_TIMED_SECONDS; }

double timeSeries(const std::function<void()>& pass) {
  // The renderer compiles its code for a program at the first draw: that
  // draw is not a pass of the series (each pass writes the same result).
  pass();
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
  glFinish();
  return elapsedMilliseconds() * 0.001;
}
