#pragma once

// The original API's path of rules/host.h.

#include "../rules/host.h"
