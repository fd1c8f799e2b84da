#include "gl/entry.h"

namespace gpgpu {
namespace {
// glShaderSource's string list is `const GLchar* const*`, the ARB one's
// `const GLcharARB**`: one text each, so both take the same argument here.
void coreShaderSource(GLuint shader, const char* source) {
  glShaderSource(shader, 1, &source, nullptr);
}
void arbShaderSource(GLuint shader, const char* source) {
  glShaderSourceARB(shader, 1, &source, nullptr);
}
}  // namespace

GlEntries GlEntries::chosen(GlApi api) {
  GlEntries e;
  e.api = api;
  if (api != GlApi::COMPAT) {
    e.createShader = glCreateShader;
    e.shaderSource = coreShaderSource;
    e.compileShader = glCompileShader;
    e.getShaderiv = glGetShaderiv;
    e.getShaderInfoLog = glGetShaderInfoLog;
    e.deleteShader = glDeleteShader;
    e.createProgram = glCreateProgram;
    e.attachShader = glAttachShader;
    e.linkProgram = glLinkProgram;
    e.getProgramiv = glGetProgramiv;
    e.getProgramInfoLog = glGetProgramInfoLog;
    e.deleteProgram = glDeleteProgram;
    e.useProgram = glUseProgram;
    e.uniformLocation = glGetUniformLocation;
    e.uniform1i = glUniform1i;
    e.uniform2f = glUniform2f;
    e.uniform1fv = glUniform1fv;
    e.uniform2fv = glUniform2fv;
    e.uniform3fv = glUniform3fv;
    e.uniform4fv = glUniform4fv;
    e.genFramebuffers = glGenFramebuffers;
    e.deleteFramebuffers = glDeleteFramebuffers;
    e.bindFramebuffer = glBindFramebuffer;
    e.framebufferTexture2D = glFramebufferTexture2D;
    e.checkFramebufferStatus = glCheckFramebufferStatus;
    e.isFramebuffer = glIsFramebuffer;
    e.blitFramebuffer = glBlitFramebuffer;
    e.generateMipmap = glGenerateMipmap;
    e.drawBuffers = glDrawBuffers;
    return e;
  }
  e.createShader = glCreateShaderObjectARB;
  e.shaderSource = arbShaderSource;
  e.compileShader = glCompileShaderARB;
  e.getShaderiv = glGetObjectParameterivARB;
  e.getShaderInfoLog = glGetInfoLogARB;
  e.deleteShader = glDeleteObjectARB;
  e.createProgram = glCreateProgramObjectARB;
  e.attachShader = glAttachObjectARB;
  e.linkProgram = glLinkProgramARB;
  e.getProgramiv = glGetObjectParameterivARB;
  e.getProgramInfoLog = glGetInfoLogARB;
  e.deleteProgram = glDeleteObjectARB;
  e.useProgram = glUseProgramObjectARB;
  e.uniformLocation = glGetUniformLocation ? glGetUniformLocation : glGetUniformLocationARB;
  e.uniform1i = glUniform1iARB;
  e.uniform2f = glUniform2fARB;
  e.uniform1fv = glUniform1fvARB;
  e.uniform2fv = glUniform2fvARB;
  e.uniform3fv = glUniform3fvARB;
  e.uniform4fv = glUniform4fvARB;
  e.genFramebuffers = glGenFramebuffersEXT;
  e.deleteFramebuffers = glDeleteFramebuffersEXT;
  e.bindFramebuffer = glBindFramebufferEXT;
  e.framebufferTexture2D = glFramebufferTexture2DEXT;
  e.checkFramebufferStatus = glCheckFramebufferStatusEXT;
  e.isFramebuffer = glIsFramebufferEXT;
  e.blitFramebuffer = glBlitFramebufferEXT;
  e.generateMipmap = glGenerateMipmapEXT;
  e.drawBuffers = glDrawBuffers ? glDrawBuffers : glDrawBuffersARB;
  return e;
}

void GlEntries::finish() const {
  glFinish();
  // Mesa's zink (GL on Vulkan) returns from glFinish, and signals a fence,
  // before the last pass is drawn: there only a read of a framebuffer waits
  // for it. One texel of the bound framebuffer (a pass's target stays bound)
  // costs nothing measurable where glFinish did wait. An entry is null where
  // GLEW found none.
  if (!checkFramebufferStatus) return;
  GLenum status =
      checkFramebufferStatus(api == GlApi::COMPAT ? GL_FRAMEBUFFER : GL_READ_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) return;  // none to read, as on a fresh headless context
  // OpenGL ES reads only in the format it names for the framebuffer.
  GLint format = GL_RGBA, type = GL_FLOAT;
  if (api == GlApi::GLES) {
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
  }
  alignas(16) unsigned char texel[32];  // four channels of at most 4 bytes each
  glReadPixels(0, 0, 1, 1, GLenum(format), GLenum(type), texel);
}

}  // namespace gpgpu
