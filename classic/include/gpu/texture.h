#pragma once

// The original API's path of gl/texture.h and classic/global_names.h.

#include "../classic/global_names.h"
#include "../gl/texture.h"
