#pragma once

// The padded transfers of gpu/transfer_lib.h with the original API's global names
// (gpu/global_names.h: vec3, vec4, WINDOW, HEADLESS, NO_MIPMAPS, Texture).
// The parts have headers of their own, so this one may come before or after
// <gpgpu/gpgpu.h> or any other of the toolkit's headers.

#include "transfer_lib.h"

// Kept for programs that define it before their first include of the
// toolkit's headers: they get the library API only, as from <gpgpu/gpgpu.h>.
#ifndef GPGPU_NO_GLOBAL_NAMES
#include "global_names.h"
#endif
