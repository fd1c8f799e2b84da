#pragma once

// The original API's path of rules/error.h.

#include "../rules/error.h"
