#pragma once

// The toolkit's whole library API, in namespace gpgpu: contexts and arrays
// (gpgpu::Context, headless unless asked otherwise, and gpgpu::Array, with
// the texel grid and transfers), kernel objects with their names and
// parameters, reductions, random numbers, histograms and scatters, and PNG
// pictures of arrays. None of these headers names the original global
// spellings (vec3, vec4, WINDOW, HEADLESS, NO_MIPMAPS, Texture, the kernel
// sites), so a program that includes only this header may define names of
// its own such as these; gpgpu::WINDOW, gpgpu::HEADLESS and
// gpgpu::NO_MIPMAPS are the same values. gpu/kernel.h, gpu/array.h,
// gpu/reduce.h and gpu/picture.h add the original API (GpuContext and
// GpuArray on these classes, the kernel sites) and the global spellings,
// before or after this one.

#include "gl/context.h"
#include "gl/transfer.h"
#include "lib/array.h"
#include "lib/expr.h"
#include "lib/kernel.h"
#include "lib/ndimage.h"
#include "lib/picture.h"
#include "lib/random.h"
#include "lib/reduce.h"
#include "lib/scatter.h"
#include "rules/error.h"
#include "rules/grid.h"
#include "rules/names.h"
#include "rules/params.h"
