#include "classic/view.h"

#include <GL/glew.h>
#include <GL/glut.h>

#include <cstdio>

#include "classic/window.h"
#include "rules/error.h"

void (*drawShown)() = nullptr;
std::jmp_buf displayJump;

void showInWindow(void (*draw)(), const char* title) {
  if (!windowInitialized) {
    throw gpgpu::Error(gpgpu::ErrorKind::MISUSE,
                       "showArray needs a window, and this process's GL context is headless "
                       "(make its GpuContext with WINDOW)");
  }
  std::printf("Showing texture onscreen: %s...\n", title ? title : "(untitled)");
  // The view may wait a long time for its key: show what has been printed
  // so far even when standard output is a pipe.
  std::fflush(stdout);
  if (title) glutSetWindowTitle(title);
  drawShown = draw;
  enterDisplayLoop();
}

// GLUT's main loop never returns, so the view leaves it by a jump from the
// keyboard handler. Nothing with a destructor lives in this frame.
void enterDisplayLoop() {
  glutPostRedisplay();
  if (setjmp(displayJump) == 0) glutMainLoop();
}

void onDisplay() {
  // A context without shader objects or framebuffer objects can still show
  // the window; skip the reset of what it cannot have bound.
  if (glUseProgramObjectARB) glUseProgramObjectARB(0);
  if (glBindFramebufferEXT) glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  glViewport(0, 0, glutGet(GLUT_WINDOW_WIDTH), glutGet(GLUT_WINDOW_HEIGHT));
  if (drawShown) drawShown();
  glutSwapBuffers();
}

void onKeyboard(unsigned char, int, int) { std::longjmp(displayJump, 1); }
