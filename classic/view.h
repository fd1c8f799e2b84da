#pragma once

#include <csetjmp>

// The window's view: GLUT's handlers and its main loop, left by a jump. What
// it draws is given by whoever shows something (showArray, gpu/view.h), so
// the window knows nothing of arrays.

// Draws what is shown over the current viewport; null: nothing.
extern void (*drawShown)();
extern std::jmp_buf displayJump;

// Prints the view line ("Showing texture onscreen: " and the title),
// retitles the window (unless `title` is null) and runs the view with
// `draw` until a character key is pressed. Throws gpgpu::Error (MISUSE)
// when the process's GL context is headless.
void showInWindow(void (*draw)(), const char* title);

// Runs GLUT's main loop until onKeyboard jumps back here.
void enterDisplayLoop();

void onDisplay();
void onKeyboard(unsigned char key, int x, int y);
