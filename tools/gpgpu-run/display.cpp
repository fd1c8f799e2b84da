#include "tools/gpgpu-run/display.h"

#include <X11/Xlib.h>

#include <cstdlib>

std::string displayError() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    return "no display to show the result on: set DISPLAY, or run under a virtual X server "
           "(xvfb-run -a gpgpu-run ...)";
  }
  // The connection stays open until the process ends: an X server that resets
  // when its last client leaves (Xvfb without -noreset) would otherwise be
  // resetting just when GLUT connects.
  static Display* connection = XOpenDisplay(display);
  if (!connection) {
    return std::string("cannot open display '") + display +
           "': set DISPLAY to a running X server, or run under a virtual X server "
           "(xvfb-run -a gpgpu-run ...)";
  }
  return "";
}
