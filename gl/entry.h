#pragma once

#include "../rules/dialect.h"

namespace gpgpu {

// The entry points that differ between the APIs, chosen once for a context
// when it is made (GlState's constructor, after GLEW has loaded them): the
// ARB and EXT ones on COMPAT, as the toolkit has always called them, the
// core ones (also OpenGL ES 3's) otherwise. Every call that differs goes
// through the table of the context it acts on, so no process-wide setting
// picks between them. Each entry takes the core enums; the EXT ones share
// their values. An entry the context lacks is null.
struct GlEntries {
  GlApi api = GlApi::COMPAT;

  // Programs and shaders (ARB shader objects on COMPAT, where programs and
  // shaders share one status query, one info log and one delete).
  GLuint(GLAPIENTRY* createShader)(GLenum type) = nullptr;
  void (*shaderSource)(GLuint shader, const char* source) = nullptr;
  void(GLAPIENTRY* compileShader)(GLuint shader) = nullptr;
  void(GLAPIENTRY* getShaderiv)(GLuint shader, GLenum name, GLint* value) = nullptr;
  void(GLAPIENTRY* getShaderInfoLog)(GLuint shader, GLsizei size, GLsizei* length,
                                     GLchar* log) = nullptr;
  void(GLAPIENTRY* deleteShader)(GLuint shader) = nullptr;
  GLuint(GLAPIENTRY* createProgram)() = nullptr;
  void(GLAPIENTRY* attachShader)(GLuint program, GLuint shader) = nullptr;
  void(GLAPIENTRY* linkProgram)(GLuint program) = nullptr;
  void(GLAPIENTRY* getProgramiv)(GLuint program, GLenum name, GLint* value) = nullptr;
  void(GLAPIENTRY* getProgramInfoLog)(GLuint program, GLsizei size, GLsizei* length,
                                      GLchar* log) = nullptr;
  void(GLAPIENTRY* deleteProgram)(GLuint program) = nullptr;
  void(GLAPIENTRY* useProgram)(GLuint program) = nullptr;
  // glGetUniformLocation is OpenGL 2.0; an older context with the
  // shader-object extension has the ARB entry point, which means the same.
  GLint(GLAPIENTRY* uniformLocation)(GLuint program, const GLchar* name) = nullptr;
  void(GLAPIENTRY* uniform1i)(GLint location, GLint value) = nullptr;
  void(GLAPIENTRY* uniform2f)(GLint location, GLfloat x, GLfloat y) = nullptr;
  void(GLAPIENTRY* uniform1fv)(GLint location, GLsizei count, const GLfloat* values) = nullptr;
  void(GLAPIENTRY* uniform2fv)(GLint location, GLsizei count, const GLfloat* values) = nullptr;
  void(GLAPIENTRY* uniform3fv)(GLint location, GLsizei count, const GLfloat* values) = nullptr;
  void(GLAPIENTRY* uniform4fv)(GLint location, GLsizei count, const GLfloat* values) = nullptr;

  // Framebuffers (GL_EXT_framebuffer_object and GL_EXT_framebuffer_blit on
  // COMPAT), mip levels, and the outputs a draw writes.
  void(GLAPIENTRY* genFramebuffers)(GLsizei count, GLuint* ids) = nullptr;
  void(GLAPIENTRY* deleteFramebuffers)(GLsizei count, const GLuint* ids) = nullptr;
  void(GLAPIENTRY* bindFramebuffer)(GLenum target, GLuint id) = nullptr;
  void(GLAPIENTRY* framebufferTexture2D)(GLenum target, GLenum attachment, GLenum textureTarget,
                                         GLuint texture, GLint level) = nullptr;
  GLenum(GLAPIENTRY* checkFramebufferStatus)(GLenum target) = nullptr;
  GLboolean(GLAPIENTRY* isFramebuffer)(GLuint id) = nullptr;
  void(GLAPIENTRY* blitFramebuffer)(GLint x0, GLint y0, GLint x1, GLint y1, GLint toX0, GLint toY0,
                                    GLint toX1, GLint toY1, GLbitfield mask,
                                    GLenum filter) = nullptr;
  void(GLAPIENTRY* generateMipmap)(GLenum target) = nullptr;
  // glDrawBuffers is OpenGL 2.0; GL_ARB_draw_buffers has it before.
  void(GLAPIENTRY* drawBuffers)(GLsizei count, const GLenum* buffers) = nullptr;

  // The table of `api` from the entry points GLEW has loaded (null where
  // it has not), read once: later loads change nothing here.
  static GlEntries chosen(GlApi api);

  // Waits until the context has done all the work queued so far: every
  // finish and every timing clock of the toolkit waits through here.
  void finish() const;
  // Binds `id` as the framebuffer both drawn into and read from.
  void bindFramebufferObject(GLuint id) const { bindFramebuffer(GL_FRAMEBUFFER, id); }
  // Aims `attachment` of the bound framebuffer at `texture`'s level 0.
  void attachTexture(GLenum attachment, GLuint texture) const {
    framebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, texture, 0);
  }
};

}  // namespace gpgpu
