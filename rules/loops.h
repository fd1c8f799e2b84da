#pragma once

#include <string>

// The loop check that bodyProblem makes, for the rules' own files (this
// header is not installed). loops.cpp also defines literalLoopSteps and
// loopCapProblem, which names.h declares.

namespace gpgpu {

// A loop that never ends in plain sight: a condition that is empty or folds
// to true, a step that leaves the counter where it is or takes it the wrong
// way. A pass cannot be stopped once it runs, and drivers that cut such
// loops short leave whatever was in the registers, so the result would be
// garbage rather than an error.
// Returns the sentence that refuses the first such loop of `code` (a body
// and its prelude without their comments), or an empty text.
std::string unboundedLoop(const std::string& code);

}  // namespace gpgpu
