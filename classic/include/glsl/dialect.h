#pragma once

// The original API's path of rules/dialect.h.

#include "../rules/dialect.h"
