#include "classic/window.h"

#include <GL/glew.h>
#include <GL/glut.h>

#include <string>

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
  gpgpu::adoptWindow();

  glutDisplayFunc(onDisplay);
  glutKeyboardFunc(onKeyboard);

  glDisable(GL_DEPTH_TEST);
  glDisable(GL_ALPHA_TEST);
  glDisable(GL_BLEND);
  return window;
}

namespace {
void openWindow() { initWindow(800, 600, "GPGPU Program"); }
// Linked in, this layer gives every WINDOW context its window.
const bool windowsEnabled = (enableWindows(), true);
}  // namespace

void enableWindows() { gpgpu::setWindowOpener(openWindow); }

int elapsedMilliseconds() { return gpgpu::livingGl().elapsedMilliseconds(); }

static const char* glText(GLenum name) {
  const GLubyte* text = glGetString(name);
  return text ? reinterpret_cast<const char*>(text) : "(unknown)";
}

void requireGl(bool present, const char* what) {
  gpgpu::requireGl(gpgpu::livingGl(), present, what);
}

void gpgpu::requireGl(const GlState& gl, bool present, const char* what) {
  if (present && gl.glewStatus == GLEW_OK) return;
  std::string found =
      std::string("; found OpenGL ") + glText(GL_VERSION) + " on " + glText(GL_RENDERER);
  if (gl.glewStatus != GLEW_OK) {
    throw gpgpu::Error(gpgpu::ErrorKind::MISSING_FEATURE,
                       std::string("GLEW could not load the OpenGL entry points (") +
                           reinterpret_cast<const char*>(glewGetErrorString(gl.glewStatus)) + ")" +
                           found);
  }
  throw gpgpu::Error(gpgpu::ErrorKind::MISSING_FEATURE, std::string(what) + " is missing" + found);
}
