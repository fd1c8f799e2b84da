#pragma once

#include <functional>

namespace gpgpu {
struct GlEntries;
}  // namespace gpgpu

// The original toolkit's timed series and its timing line, on the GL
// context's clock (GLUT's whole milliseconds for the window).

// Draws `pass` (untimed) until its time has settled, so that a timed series
// counts none of the renderer's compiling: it compiles a program at its
// first draw and, with its shader cache off, again after a few more. Two
// draws; then, unless the second took 10 ms or more, 6 draws, and up to 8
// while the draws after the first took less than 20 ms; then on while the
// last draw took more than twice the fastest, to 16 draws at most.
// Each draw is waited for through `gl`, the entry points of the context the
// pass draws in; the process's living context's without them.
void warmUp(const gpgpu::GlEntries& gl, const std::function<void()>& pass);
void warmUp(const std::function<void()>& pass);

// Seconds since the process's living GL context was made, read after
// draining its GL pipeline.
double elapsedSeconds();

// Whether a timed series that started at `start` goes on at reading `now`.
bool keepTiming(double start, double now);

// The timed series around `pass`: warmUp, then passes until keepTiming
// ends them. Returns the seconds per counted pass.
double timeSeries(const std::function<void()>& pass);

// The timing line of a series of passes into a width x height target.
void printTiming(double secondsPerPass, int width, int height);
