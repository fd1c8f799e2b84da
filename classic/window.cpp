#include "classic/window.h"

#include <GL/glew.h>
#include <GL/glut.h>

#include <string>

#include "classic/display.h"
#include "classic/fatal.h"
#include "classic/view.h"
#include "gl/context.h"
#include "rules/error.h"

bool windowInitialized = false;

int initWindow(int width, int height, const char* title) {
  if (windowInitialized) return -1;
  windowInitialized = true;
  gpgpu::installFatalReports();

  glutInitWindowSize(width, height);
  // GLUT may parse and consume arguments; it never sees the process's own.
  static char program[] = "foo";
  static char* argv[] = {program, nullptr};
  int argc = 1;
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
  int window = glutCreateWindow(title);

  // glewInit runs here, in the state's constructor, which keeps its result
  // for requireGl; initWindow itself reports nothing.
  gpgpu::adoptWindow([] { return glutGet(GLUT_ELAPSED_TIME); });

  glutDisplayFunc(onDisplay);
  glutKeyboardFunc(onKeyboard);

  glDisable(GL_DEPTH_TEST);
  glDisable(GL_ALPHA_TEST);
  glDisable(GL_BLEND);
  return window;
}

namespace {
// GLUT would end the process with its own message where no window can open.
void openWindow() {
  std::string problem = gpgpu::displayProblem();
  if (!problem.empty()) {
    throw gpgpu::Error(gpgpu::ErrorKind::MISSING_FEATURE,
                       "no window can open: " + problem +
                           "; set DISPLAY to a running X server, or use a headless context");
  }
  initWindow(800, 600, "GPGPU Program");
}
// Linked in, this layer gives every WINDOW context its window.
const bool windowsEnabled = (enableWindows(), true);
}  // namespace

void enableWindows() { gpgpu::setWindowOpener(openWindow); }

int elapsedMilliseconds() { return gpgpu::livingGl().elapsedMilliseconds(); }

void requireGl(bool present, const char* what) {
  gpgpu::requireGl(gpgpu::livingGl(), present, what);
}
