#pragma once

// The original API's path of classic/fatal.h.

#include "../classic/fatal.h"
