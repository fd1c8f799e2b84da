#pragma once

#include "../gl/texture.h"

// The original API's kernel pass on a framebuffer: `program` drawn into its
// target (which must be set), with the locationScale uniform its kernels
// read. The timed form draws until the timing has settled and prints the
// timing line (classic/timing.h). The global Framebuffer and GpuArray run
// them as their run and timedRun.

namespace gpgpu {
namespace classic {

void run(Framebuffer& framebuffer, GLhandleARB program);
void timedRun(Framebuffer& framebuffer, GLhandleARB program);

}  // namespace classic
}  // namespace gpgpu
