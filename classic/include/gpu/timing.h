#pragma once

// The original API's path of classic/timing.h.

#include "../classic/timing.h"
