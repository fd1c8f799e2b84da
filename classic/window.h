#pragma once

// The one GLUT window and its GL context. Every GL call of the toolkit needs
// the context that initWindow (or a headless GpuContext) makes current.

extern bool windowInitialized;

// Opens the window, loads the GL entry points and sets the fixed state the
// compute passes assume. Returns GLUT's window id, or -1 (doing nothing) when
// it has already run in this process.
int initWindow(int width, int height, const char* title);

// Lets a WINDOW context (gpgpu::acquireGl) open the window: done as this
// file is linked in, and again by whatever needs a window, so that a static
// link keeps it.
void enableWindows();

// Throws gpgpu::Error (MISSING_FEATURE) naming `what`, the GL version and the
// renderer, unless `present` is true and GLEW loaded the entry points. Used
// where a GL feature is first needed, so an old or incomplete context is
// refused cleanly instead of calling through a null entry point.
void requireGl(bool present, const char* what);

// Whole milliseconds since the current GL context was made: GLUT's clock
// with a window, the same count kept by hand for a headless context.
int elapsedMilliseconds();
