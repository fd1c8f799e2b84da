#pragma once

// The original API's path of gl/context.h and classic/global_names.h.

#include "../classic/global_names.h"
#include "../gl/context.h"
