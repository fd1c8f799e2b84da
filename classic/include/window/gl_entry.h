#pragma once

// The original API's path of gl/entry.h.

#include "../gl/entry.h"
