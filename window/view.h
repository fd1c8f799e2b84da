#pragma once

#include <csetjmp>

class GpuArray;

// State shared by showArray and the GLUT handlers.
extern GpuArray* shownArray;
extern std::jmp_buf displayJump;

// Prints the view line, retitles the window (unless `title` is null) and shows
// `array` over the whole window until a character key is pressed.
void showArray(GpuArray* array, const char* title);

// Runs GLUT's main loop until onKeyboard jumps back here.
void enterDisplayLoop();

void onDisplay();
void onKeyboard(unsigned char key, int x, int y);
