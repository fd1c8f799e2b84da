#pragma once

// The original API's path of rules/names.h.

#include "../rules/names.h"
