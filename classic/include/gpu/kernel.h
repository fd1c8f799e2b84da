#pragma once

// The original API over the library: gpgpu::Kernel and the rest of
// lib/kernel.h, then the kernel sites, runKernel, iterateKernel and the
// timing line (classic/site.h) and the global names (classic/global_names.h:
// vec3, vec4, WINDOW, HEADLESS, NO_MIPMAPS, Texture). Each has a header of
// its own, so this one may come before or after <gpgpu/gpgpu.h> or any
// other of the toolkit's headers.

#include "../lib/kernel.h"

// Kept for programs that define it before their first include of the
// toolkit's headers: they get the library API only, as from <gpgpu/gpgpu.h>.
#ifndef GPGPU_NO_GLOBAL_NAMES
#include "../classic/global_names.h"
#include "../classic/site.h"
#endif
