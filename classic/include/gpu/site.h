#pragma once

// The original API's path of classic/site.h.

#include "../classic/site.h"
