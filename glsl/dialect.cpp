#include "glsl/dialect.h"

#include <cstdlib>
#include <utility>

#include "glsl/error.h"
#include "glsl/text.h"

namespace gpgpu {
namespace {

constexpr GlApi APIS[] = {GlApi::COMPAT, GlApi::CORE, GlApi::GLES};
GlApi current = GlApi::COMPAT;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `word` stands in `text` as a whole identifier, outside comments
// or not: an extension enabled for a word in a comment does no harm.
bool hasIdentifier(const std::string& text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    bool before = at > 0 && (isLetter(text[at - 1]) || isDigit(text[at - 1]));
    std::size_t end = at + word.size();
    bool after = end < text.size() && (isLetter(text[end]) || isDigit(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

bool modern() { return current != GlApi::COMPAT; }

}  // namespace

const char* glApiName(GlApi api) {
  return api == GlApi::COMPAT ? "compat" : api == GlApi::CORE ? "core" : "gles";
}

std::vector<std::string> glApiNames() {
  std::vector<std::string> names;
  for (GlApi api : APIS) names.push_back(glApiName(api));
  return names;
}

GlApi glApiNamed(const std::string& name) {
  for (GlApi api : APIS) {
    if (name == glApiName(api)) return api;
  }
  throw Error(ErrorKind::MISUSE, quoted(name, 40) + " is not a GL API: give compat, core or gles");
}

GlApi glApiFromEnvironment() {
  const char* chosen = std::getenv("GPGPU_GL_API");
  if (!chosen || !*chosen) return GlApi::COMPAT;
  for (GlApi api : APIS) {
    if (std::string(chosen) == glApiName(api)) return api;
  }
  throw Error(ErrorKind::MISUSE,
              "GPGPU_GL_API=" + quoted(chosen, 40) + " is not a GL API: give compat, core or gles");
}

const char* glApiTitle(GlApi api) {
  return api == GlApi::COMPAT ? "OpenGL (compatibility profile)"
         : api == GlApi::CORE ? "OpenGL 3.3 core profile"
                              : "OpenGL ES 3";
}

GlApi currentApi() { return current; }
void setCurrentApi(GlApi api) { current = api; }

std::string versionLines(GlApi api, bool fragment) {
  if (api == GlApi::CORE) return "#version 330 core\n";
  if (api == GlApi::GLES) {
    // An ES fragment shader's samplers are lowp unless said otherwise, and
    // drivers may then read float textures at half precision.
    return fragment ? "#version 300 es\nprecision highp float;\nprecision highp int;\n"
                      "precision highp sampler2D;\n"
                    : "#version 300 es\n";
  }
  return "";
}

std::string extensionLines(const std::string& text, GlApi api) {
  if (api != GlApi::COMPAT) return "";
  // require: a GL without it says so in the build log, before any other line.
  if (hasIdentifier(text, "texture2DLod") || hasIdentifier(text, "texture2DProjLod")) {
    return "#extension GL_ARB_shader_texture_lod : require\n";
  }
  return "";
}

const char* firstLineDirective(GlApi api) {
  return api == GlApi::COMPAT ? "#line 0\n" : "#line 1\n";
}

std::string translated(const std::string& text, GlApi api) {
  if (api == GlApi::COMPAT) return text;
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "//") == 0) {
      std::size_t end = text.find('\n', i);
      end = end == std::string::npos ? text.size() : end;
      out.append(text, i, end - i);
      i = end;
    } else if (text.compare(i, 2, "/*") == 0) {
      std::size_t end = text.find("*/", i + 2);
      end = end == std::string::npos ? text.size() : end + 2;
      out.append(text, i, end - i);
      i = end;
    } else if (isLetter(text[i])) {
      std::size_t end = i;
      while (end < text.size() && (isLetter(text[end]) || isDigit(text[end]))) end++;
      std::string_view word(text.data() + i, end - i);
      std::string_view replacement = word;
      for (const Renamed& renamed : RENAMED_IDENTIFIERS) {
        if (word == renamed.old) replacement = renamed.now;
      }
      out.append(replacement);
      i = end;
    } else if (isDigit(text[i])) {
      // A number's suffix (1.0f, 0x1F) is not an identifier.
      std::size_t end = i;
      while (end < text.size() && (isLetter(text[end]) || isDigit(text[end]) || text[end] == '.')) {
        end++;
      }
      out.append(text, i, end - i);
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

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
  if (current == GlApi::GLES) {
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
  }
  alignas(16) unsigned char texel[32];  // four channels of at most 4 bytes each
  glReadPixels(0, 0, 1, 1, GLenum(format), GLenum(type), texel);
}

}  // namespace gl
}  // namespace gpgpu
