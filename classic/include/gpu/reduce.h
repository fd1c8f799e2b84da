#pragma once

// The original API's path of lib/reduce.h and classic/global_names.h.

#include "../classic/global_names.h"
#include "../lib/reduce.h"
