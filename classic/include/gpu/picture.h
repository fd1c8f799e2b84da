#pragma once

// The original API's path of lib/picture.h, with classic/context.h and
// classic/global_names.h.

#include "../classic/context.h"
#include "../classic/global_names.h"
#include "../lib/picture.h"
