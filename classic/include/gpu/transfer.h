#pragma once

// The original API's path of gl/transfer.h and classic/global_names.h.

#include "../classic/global_names.h"
#include "../gl/transfer.h"
