#pragma once

// The original API's path of rules/params.h.

#include "../rules/params.h"
