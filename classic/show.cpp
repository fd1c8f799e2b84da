#include "classic/show.h"

#include "classic/global_names.h"
#include "classic/view.h"
#include "lib/array.h"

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
