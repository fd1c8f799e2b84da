#pragma once

// The original API's path of lib/array.h and classic/global_names.h.

#include "../classic/global_names.h"
#include "../lib/array.h"
