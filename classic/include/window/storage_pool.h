#pragma once

// The original API's path of gl/storage_pool.h.

#include "../gl/storage_pool.h"
