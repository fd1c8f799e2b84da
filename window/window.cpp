/*
 * Opens the one GLUT window whose GL context the process draws with, and loads the entry points
 * through GLEW. The result of that load is kept in glewStatus, which requireGl checks later, so a
 * failed load surfaces at the first check and not at opening. Time comes from GLUT once the window
 * is opened, else from the headless context.
 */
#include "window/window.h"

#include <GL/glew.h>
#include <GL/glut.h>

#include <string>

#include "glsl/program.h"
#include "window/headless.h"
#include "window/view.h"

bool windowInitialized = false;

// glewInit's result, kept so the first GL user can say why entry points are
// missing; initWindow itself reports nothing.
static GLenum glewStatus = GLEW_OK;

int initWindow(int width, int height, const char* title) {
  if (windowInitialized) return -1;
  // Set before any GLUT call, so a second call returns -1 and its size and title are ignored.
  windowInitialized = true;

  glutInitWindowSize(width, height);
  // GLUT may parse and consume arguments; it never sees the process's own.
  static char program[] = "foo";
  static char* argv[] = {program, nullptr};
  int argc = 1;
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
  int window = glutCreateWindow(title);

  // glewInit needs a current context, which glutCreateWindow has just made.
  glewStatus = glewInit();

  glutDisplayFunc(onDisplay);
  glutKeyboardFunc(onKeyboard);

  glDisable(GL_DEPTH_TEST);
  glDisable(GL_ALPHA_TEST);
  glDisable(GL_BLEND);
  return window;
}

void setGlewStatus(unsigned status) { glewStatus = status; }

int elapsedMilliseconds() {
  return windowInitialized ? glutGet(GLUT_ELAPSED_TIME) : headlessMilliseconds();
}

static const char* glText(GLenum name) {
  const GLubyte* text = glGetString(name);
  return text ? reinterpret_cast<const char*>(text) : "(unknown)";
}

// A failed GLEW load is reported first, even when `present` is true.
void requireGl(bool present, const char* what) {
  if (present && glewStatus == GLEW_OK) return;
  std::string found =
      std::string("; found OpenGL ") + glText(GL_VERSION) + " on " + glText(GL_RENDERER);
  if (glewStatus != GLEW_OK) {
    fatalLine(std::string("GLEW could not load the OpenGL entry points (") +
              reinterpret_cast<const char*>(glewGetErrorString(glewStatus)) + ")" + found);
  }
  fatalLine(std::string(what) + " is missing" + found);
}
