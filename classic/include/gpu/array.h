#pragma once

// The original API's path of classic/context.h (GpuContext and GpuArray, on
// lib/array.h) and classic/global_names.h.

#include "../classic/context.h"
#include "../classic/global_names.h"
#include "../lib/array.h"
