#pragma once

// The original API's path of rules/grid.h.

#include "../rules/grid.h"
