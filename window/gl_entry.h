#pragma once

#include "../glsl/dialect.h"

namespace gpgpu {

// The entry points that differ between the APIs, for the current context:
// the ARB and EXT ones on COMPAT, as the toolkit has always called them,
// the core ones (also OpenGL ES 3's) otherwise.
namespace gl {
void useProgram(GLhandleARB program);
GLint uniformLocation(GLhandleARB program, const char* name);
void uniform1i(GLint location, GLint value);
void uniform1fv(GLint location, const GLfloat* values);
void uniform2fv(GLint location, const GLfloat* values);
void uniform3fv(GLint location, const GLfloat* values);
void uniform4fv(GLint location, const GLfloat* values);
void uniform2f(GLint location, GLfloat x, GLfloat y);
void genFramebuffers(GLuint* id);
void deleteFramebuffers(GLuint* id);
void bindFramebuffer(GLuint id);
void framebufferTexture(GLenum attachment, GLuint texture);
GLenum checkFramebufferStatus();
void generateMipmap();
GLboolean isFramebuffer(GLuint id);
void drawBuffers(GLsizei count, const GLenum* buffers);
// Waits until the context has done all the work queued so far: every
// finish and every timing clock of the toolkit waits through here.
void finish();
}  // namespace gl

}  // namespace gpgpu
