#pragma once

#include <string>

// The original API's headless bring-up, for programs that use GL without
// holding a GpuContext: a headless context kept for the rest of the process.

// Makes the headless context current and keeps it for the rest of the
// process, with the fatal report installed (classic/fatal.h); returns an
// empty text, or why it cannot (one line). Returns at once when a window or
// an earlier call already made a context.
std::string initHeadless();
