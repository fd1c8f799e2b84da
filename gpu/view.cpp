/*
 * Hands the array to the argument-free draw callback through a global set before the window shows.
 */
#include "gpu/view.h"

#include "gpu/array.h"
#include "window/view.h"

GpuArray* shownArray = nullptr;

namespace {
void drawShownArray() {
  if (shownArray) shownArray->draw();
}
}  // namespace

void showArray(GpuArray* array, const char* title) {
  shownArray = array;
  showInWindow(drawShownArray, title);
}
