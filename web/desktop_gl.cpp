// The desktop OpenGL entry points the library names for a compatibility
// profile context (the ARB and EXT ones, the immediate-mode quad), which
// WebGL 2 has no counterpart of. The browser's context is OpenGL ES 3, whose
// path never calls them; each refuses, naming itself, should one be reached.
#include <GL/glew.h>

#include <string>

#include "rules/error.h"

namespace {
// Throws before a stub reads an argument or writes through a pointer. The [[noreturn]] is what
// lets the stubs that return GLenum, GLhandleARB or GLboolean end without a return statement; if
// this could return, they would run off their end, which is undefined behaviour.
[[noreturn]] void desktopOnly(const char* name) {
  throw gpgpu::Error(gpgpu::ErrorKind::MISSING_FEATURE,
                     std::string(name) + " is desktop OpenGL's, which WebGL 2 lacks");
}
}  // namespace

extern "C" {
// C linkage keeps these names unmangled, so calls made through the GL header's declarations link
// to them. Each signature therefore has to agree with the header's, and parameters stay unnamed
// because none is used.
void glAttachObjectARB(GLhandleARB, GLhandleARB) { desktopOnly("glAttachObjectARB"); }
void glBindFramebufferEXT(GLenum, GLuint) { desktopOnly("glBindFramebufferEXT"); }
void glBlitFramebufferEXT(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield,
                          GLenum) {
  desktopOnly("glBlitFramebufferEXT");
}
// A defined function's address is never null, so the null test in gl::finish passes here, and on a
// COMPAT context the call throws rather than leaving status at 0.
GLenum glCheckFramebufferStatusEXT(GLenum) { desktopOnly("glCheckFramebufferStatusEXT"); }
void glCompileShaderARB(GLhandleARB) { desktopOnly("glCompileShaderARB"); }
GLhandleARB glCreateProgramObjectARB(void) { desktopOnly("glCreateProgramObjectARB"); }
GLhandleARB glCreateShaderObjectARB(GLenum) { desktopOnly("glCreateShaderObjectARB"); }
void glDeleteFramebuffersEXT(GLsizei, const GLuint*) { desktopOnly("glDeleteFramebuffersEXT"); }
void glDeleteObjectARB(GLhandleARB) { desktopOnly("glDeleteObjectARB"); }
void glEnd(void) { desktopOnly("glEnd"); }
void glFramebufferTexture2DEXT(GLenum, GLenum, GLenum, GLuint, GLint) {
  desktopOnly("glFramebufferTexture2DEXT");
}
// The id array is left as it was, so a caller that catches the error must not take its contents
// for framebuffer names.
void glGenFramebuffersEXT(GLsizei, GLuint*) { desktopOnly("glGenFramebuffersEXT"); }
void glGenerateMipmapEXT(GLenum) { desktopOnly("glGenerateMipmapEXT"); }
void glGetInfoLogARB(GLhandleARB, GLsizei, GLsizei*, GLcharARB*) { desktopOnly("glGetInfoLogARB"); }
void glGetObjectParameterivARB(GLhandleARB, GLenum, GLint*) {
  desktopOnly("glGetObjectParameterivARB");
}
// gl::isFramebuffer falls back to GL_FALSE only for a null entry point; with this definition its
// COMPAT branch throws instead.
GLboolean glIsFramebufferEXT(GLuint) { desktopOnly("glIsFramebufferEXT"); }
void glLinkProgramARB(GLhandleARB) { desktopOnly("glLinkProgramARB"); }
void glShaderSourceARB(GLhandleARB, GLsizei, const GLcharARB**, const GLint*) {
  desktopOnly("glShaderSourceARB");
}
void glTexCoord2f(GLfloat, GLfloat) { desktopOnly("glTexCoord2f"); }
void glUniform1fvARB(GLint, GLsizei, const GLfloat*) { desktopOnly("glUniform1fvARB"); }
void glUniform1iARB(GLint, GLint) { desktopOnly("glUniform1iARB"); }
void glUniform2fARB(GLint, GLfloat, GLfloat) { desktopOnly("glUniform2fARB"); }
void glUniform2fvARB(GLint, GLsizei, const GLfloat*) { desktopOnly("glUniform2fvARB"); }
void glUniform3fvARB(GLint, GLsizei, const GLfloat*) { desktopOnly("glUniform3fvARB"); }
void glUniform4fvARB(GLint, GLsizei, const GLfloat*) { desktopOnly("glUniform4fvARB"); }
// gl::useProgram gets here only when currentApi() is COMPAT; with any other API it calls
// glUseProgram.
void glUseProgramObjectARB(GLhandleARB) { desktopOnly("glUseProgramObjectARB"); }
void glVertex3fv(const GLfloat*) { desktopOnly("glVertex3fv"); }
}
