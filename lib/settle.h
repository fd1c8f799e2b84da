#pragma once

#include <functional>

namespace gpgpu {
struct GlEntries;

// Draws `pass` (untimed) until its time has settled, so that a timed series
// counts none of the renderer's compiling: it compiles a program at its
// first draw and, with its shader cache off, again after a few more. Two
// draws; then, unless the second took 10 ms or more, 6 draws, and up to 8
// while the draws after the first took less than 20 ms; then on while the
// last draw took more than twice the fastest, to 16 draws at most.
// Each draw is waited for through `gl`, the entry points of the context the
// pass draws in.
void settle(const GlEntries& gl, const std::function<void()>& pass);

}  // namespace gpgpu
