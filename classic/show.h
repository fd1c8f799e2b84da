#pragma once

class GpuArray;

// The array the window's view shows (window/view.h draws it).
extern GpuArray* shownArray;

// Prints the view line, retitles the window (unless `title` is null) and shows
// `array` over the whole window until a character key is pressed. Throws
// gpgpu::Error (MISUSE) on a headless context.
void showArray(GpuArray* array, const char* title);
