#pragma once

#include <string>

#include "../lib/picture.h"

namespace gpgpu {
class Array;
}  // namespace gpgpu

// The array the window's view shows (window/view.h draws it): any array, a
// GpuArray or one of the library's.
extern gpgpu::Array* shownArray;

// Prints the view line, retitles the window (unless `title` is null) and shows
// `array` over the whole window until a character key is pressed. Throws
// gpgpu::Error (MISUSE) on a headless context.
//
// What is shown is the array's picture (lib/picture.h) over `range` through
// `colourMap` (empty: none), as its PNG holds it: row 0 at the top, one
// channel grey, values scaled as the PNG scales them (the plain form as the
// plain gpgpu::pngBytes(array): floats clamped to 0..1). The window composites no
// alpha: grey and alpha shows the grey, RGBA the RGB. An array without a
// picture (one dimension) shows its texel grid as it is, row 0 at the
// bottom. Throws what the picture refuses (a range, a map) before the view
// starts.
void showArray(gpgpu::Array* array, const char* title);
void showArray(gpgpu::Array* array, const char* title, const gpgpu::PictureRange& range,
               const std::string& colourMap);
