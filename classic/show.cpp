#include "classic/show.h"

#include "classic/global_names.h"
#include "classic/view.h"
#include "lib/array.h"

gpgpu::Array* shownArray = nullptr;

namespace {
void drawShownArray() {
  if (shownArray) shownArray->draw();
}
}  // namespace

void showArray(gpgpu::Array* array, const char* title) {
  shownArray = array;
  showInWindow(drawShownArray, title);
}
