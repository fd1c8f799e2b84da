#pragma once

#include <string>

// A GL context with no window and no X server, through EGL: desktop OpenGL,
// compatibility profile, so kernels run exactly as in the window's context.

extern bool headlessInitialized;

// Makes the headless context current, once per process; returns an empty
// text, or why it cannot (one line). Returns at once when a window or an
// earlier call already made a context.
std::string initHeadless();

// Whole milliseconds since the headless context was made, as GLUT counts
// its elapsed time for a window.
int headlessMilliseconds();
