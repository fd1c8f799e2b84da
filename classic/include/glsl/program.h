#pragma once

// The original API's path of gl/program.h.

#include "../gl/program.h"
