#pragma once

// The original API's path of classic/show.h.

#include "../classic/show.h"
