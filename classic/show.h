#pragma once

namespace gpgpu {
class Array;
}  // namespace gpgpu

// The array the window's view shows (window/view.h draws it): any array, a
// GpuArray or one of the library's.
extern gpgpu::Array* shownArray;

// Prints the view line, retitles the window (unless `title` is null) and shows
// `array` over the whole window until a character key is pressed. Throws
// gpgpu::Error (MISUSE) on a headless context.
void showArray(gpgpu::Array* array, const char* title);
