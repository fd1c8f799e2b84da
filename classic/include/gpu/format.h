#pragma once

// The original API's path of rules/format.h.

#include "../rules/format.h"
