#pragma once

// The original API over the library: gpgpu::Kernel and the rest of
// gpu/kernel_lib.h, then the kernel sites, runKernel, iterateKernel and the
// timing line (gpu/site.h) and the global names (gpu/global_names.h: vec3,
// vec4, WINDOW, HEADLESS, NO_MIPMAPS, Texture).
// The parts have headers of their own, so this one may come before or after
// <gpgpu/gpgpu.h> or any other of the toolkit's headers.

#include "kernel_lib.h"

// Kept for programs that define it before their first include of the
// toolkit's headers: they get the library API only, as from <gpgpu/gpgpu.h>.
#ifndef GPGPU_NO_GLOBAL_NAMES
#include "global_names.h"
#include "site.h"
#endif
