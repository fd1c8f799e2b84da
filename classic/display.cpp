#include "classic/display.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace gpgpu {

std::string displayProblem() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return "DISPLAY is not set";
  // The connection stays open until the process ends: an X server that resets
  // when its last client leaves (Xvfb without -noreset) would otherwise be
  // resetting just when GLUT connects.
  static Display* connection = XOpenDisplay(display);
  if (!connection) return std::string("cannot open display '") + display + "'";
  return "";
}

}  // namespace gpgpu
