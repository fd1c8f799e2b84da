#pragma once

// The toolkit's whole library API, in namespace gpgpu: contexts and arrays
// (gpgpu::Context, gpgpu::Array, with the texel grid and transfers), kernel
// objects with their names and parameters, reductions, and PNG pictures of
// arrays. None of these headers names the original global spellings (vec3,
// vec4, WINDOW, HEADLESS, NO_MIPMAPS, Texture, the kernel sites), so a
// program that includes only this header may define names of its own such
// as these; gpgpu::WINDOW, gpgpu::HEADLESS and gpgpu::NO_MIPMAPS are the same
// values. gpu/kernel.h, gpu/array.h, gpu/reduce.h and gpu/picture.h add the
// global spellings to these, before or after this one.

#include "glsl/error.h"
#include "gpu/array_lib.h"
#include "gpu/grid.h"
#include "gpu/kernel_lib.h"
#include "gpu/names.h"
#include "gpu/params.h"
#include "gpu/picture_lib.h"
#include "gpu/reduce_lib.h"
#include "gpu/transfer_lib.h"
#include "window/gl_state_lib.h"
