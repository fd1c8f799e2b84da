#pragma once

#include <functional>

// The original toolkit's timed series and its timing line, on the GL
// context's clock (GLUT's whole milliseconds for the window).

// Draws `pass` until its time has settled (gpgpu::settle), in the process's
// living context.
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
