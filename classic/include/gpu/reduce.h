#pragma once

// The original API's path of lib/reduce.h, with classic/context.h and
// classic/global_names.h.

#include "../classic/context.h"
#include "../classic/global_names.h"
#include "../lib/reduce.h"
