/*
 * Both queries sync the current GLX display first, so the server has handled earlier window
 * requests before it answers; a context must be current.
 */
#include "tests/x_window.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

WindowInfo serverWindowInfo() {
  Display* display = glXGetCurrentDisplay();
  Window window = glXGetCurrentDrawable();
  XSync(display, False);
  WindowInfo info;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes)) {
    info.width = attributes.width;
    info.height = attributes.height;
  }
  char* name = nullptr;
  // An untitled window leaves the title empty.
  if (XFetchName(display, window, &name) && name) {
    info.title = name;
    XFree(name);
  }
  return info;
}

int countWindows() {
  Display* display = glXGetCurrentDisplay();
  XSync(display, False);
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  // Xlib allocated this list; it is null when the root has no children.
  if (children) XFree(children);
  return int(count);
}
