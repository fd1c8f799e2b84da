#pragma once

#include <string>

namespace gpgpu {

// Why no window can open on this process's X display ("DISPLAY is not set",
// "cannot open display ':9'"), or an empty text when one can. GLUT would
// end the process with its own message instead.
std::string displayProblem();

}  // namespace gpgpu
