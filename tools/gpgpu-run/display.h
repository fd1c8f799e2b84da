#pragma once

#include <string>

// Why no window can open on this process's display, or an empty text when
// one can. GLUT would end the process with its own message instead; this
// says what to do. (Apart from the rest: Xlib's macros clash with CLI11.)
std::string displayError();
