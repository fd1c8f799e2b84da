#pragma once

// Reductions (gpu/reduce_lib.h) with the original API of gpu/kernel.h: the
// kernel sites, runKernel and the global names.
// The parts have headers of their own, so this one may come before or after
// <gpgpu/gpgpu.h> or any other of the toolkit's headers.

#include "reduce_lib.h"

// Kept for programs that define it before their first include of the
// toolkit's headers: they get the library API only, as from <gpgpu/gpgpu.h>.
#ifndef GPGPU_NO_GLOBAL_NAMES
#include "kernel.h"
#endif
