#pragma once

#include <string>

// What the X server itself reports of the window whose GL context is current.
// Kept apart from the tests: Xlib's macros clash with GoogleTest's names.
struct WindowInfo {
  int width = 0, height = 0;
  std::string title;
};

WindowInfo serverWindowInfo();

// Top-level windows on the server of the current context.
int countWindows();
