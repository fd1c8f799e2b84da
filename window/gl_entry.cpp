#include "window/gl_entry.h"

namespace gpgpu {
namespace {
bool modern() { return currentApi() != GlApi::COMPAT; }
}  // namespace

namespace gl {

void useProgram(GLhandleARB program) {
  if (modern()) {
    glUseProgram(program);
  } else {
    glUseProgramObjectARB(program);
  }
}

GLint uniformLocation(GLhandleARB program, const char* name) {
  // glGetUniformLocation is OpenGL 2.0; an older context with the
  // shader-object extension has the ARB entry point, which means the same.
  if (modern() || glGetUniformLocation) return glGetUniformLocation(program, name);
  return glGetUniformLocationARB(program, name);
}

void uniform1i(GLint location, GLint value) {
  modern() ? glUniform1i(location, value) : glUniform1iARB(location, value);
}
void uniform1fv(GLint location, const GLfloat* v) {
  modern() ? glUniform1fv(location, 1, v) : glUniform1fvARB(location, 1, v);
}
void uniform2fv(GLint location, const GLfloat* v) {
  modern() ? glUniform2fv(location, 1, v) : glUniform2fvARB(location, 1, v);
}
void uniform3fv(GLint location, const GLfloat* v) {
  modern() ? glUniform3fv(location, 1, v) : glUniform3fvARB(location, 1, v);
}
void uniform4fv(GLint location, const GLfloat* v) {
  modern() ? glUniform4fv(location, 1, v) : glUniform4fvARB(location, 1, v);
}
void uniform2f(GLint location, GLfloat x, GLfloat y) {
  modern() ? glUniform2f(location, x, y) : glUniform2fARB(location, x, y);
}

void genFramebuffers(GLuint* id) {
  modern() ? glGenFramebuffers(1, id) : glGenFramebuffersEXT(1, id);
}
void deleteFramebuffers(GLuint* id) {
  modern() ? glDeleteFramebuffers(1, id) : glDeleteFramebuffersEXT(1, id);
}
void bindFramebuffer(GLuint id) {
  modern() ? glBindFramebuffer(GL_FRAMEBUFFER, id) : glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, id);
}
void framebufferTexture(GLenum attachment, GLuint texture) {
  if (modern()) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, texture, 0);
  } else {
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, attachment, GL_TEXTURE_2D, texture, 0);
  }
}
GLenum checkFramebufferStatus() {
  return modern() ? glCheckFramebufferStatus(GL_FRAMEBUFFER)
                  : glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
}
void generateMipmap() {
  modern() ? glGenerateMipmap(GL_TEXTURE_2D) : glGenerateMipmapEXT(GL_TEXTURE_2D);
}
GLboolean isFramebuffer(GLuint id) {
  if (modern()) return glIsFramebuffer ? glIsFramebuffer(id) : GL_FALSE;
  return glIsFramebufferEXT ? glIsFramebufferEXT(id) : GL_FALSE;
}
void drawBuffers(GLsizei count, const GLenum* buffers) {
  if (modern() || glDrawBuffers) {
    glDrawBuffers(count, buffers);
  } else {
    glDrawBuffersARB(count, buffers);
  }
}

void finish() {
  glFinish();
  // Mesa's zink (GL on Vulkan) returns from glFinish, and signals a fence,
  // before the last pass is drawn: there only a read of a framebuffer waits
  // for it. One texel of the bound framebuffer (a pass's target stays bound)
  // costs nothing measurable where glFinish did wait. The entry points are
  // null until GLEW has loaded a context's.
  GLenum status = 0;
  if (modern() && glCheckFramebufferStatus) {
    status = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER);
  } else if (!modern() && glCheckFramebufferStatusEXT) {
    status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
  }
  if (status != GL_FRAMEBUFFER_COMPLETE) return;  // none to read, as on a fresh headless context
  // OpenGL ES reads only in the format it names for the framebuffer.
  GLint format = GL_RGBA, type = GL_FLOAT;
  if (currentApi() == GlApi::GLES) {
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
  }
  alignas(16) unsigned char texel[32];  // four channels of at most 4 bytes each
  glReadPixels(0, 0, 1, 1, GLenum(format), GLenum(type), texel);
}

}  // namespace gl
}  // namespace gpgpu
