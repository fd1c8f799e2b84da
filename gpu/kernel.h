#pragma once

// The original API over the library: gpgpu::Kernel and the rest of
// gpu/kernel_object.h, then the kernel sites, runKernel, iterateKernel, the
// timing line and the global names (vec3, vec4, WINDOW, HEADLESS,
// NO_MIPMAPS, Texture). Each part has its own header, so this one may come
// before or after <gpgpu/gpgpu.h> or any other of the toolkit's headers.

#include "kernel_object.h"

// Kept for programs that define it before their first include of this
// header: they get the library API only, as from <gpgpu/gpgpu.h>.
#ifndef GPGPU_NO_GLOBAL_NAMES
#include "global_names.h"
#include "site.h"
#endif
