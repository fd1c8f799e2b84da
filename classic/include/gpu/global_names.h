#pragma once

// The original API's path of classic/global_names.h.

#include "../classic/global_names.h"
