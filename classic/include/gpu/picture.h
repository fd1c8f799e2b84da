#pragma once

// The original API's path of lib/picture.h and classic/global_names.h.

#include "../classic/global_names.h"
#include "../lib/picture.h"
