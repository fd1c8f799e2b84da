#include "glsl/program.h"

#include <utility>

#include "glsl/fork.h"
#include "glsl/text.h"

namespace {
constexpr int INFO_LOG_SIZE = 10000;
}  // namespace

void checkBuild(GLhandleARB object, GLenum statusName, const char* what) {
  GLint status = 0;
  glGetObjectParameterivARB(object, statusName, &status);
  if (status) return;
  static char log[INFO_LOG_SIZE];
  GLsizei length = 0;
  glGetInfoLogARB(object, INFO_LOG_SIZE, &length, log);
  throw gpgpu::Error::build(what, std::string(log, length));
}

GLhandleARB compileShader(GLenum type, const char* source) {
  GLhandleARB shader = glCreateShaderObjectARB(type);
  glShaderSourceARB(shader, 1, &source, nullptr);
  glCompileShaderARB(shader);
  try {
    checkBuild(shader, GL_OBJECT_COMPILE_STATUS_ARB, source);
  } catch (...) {
    glDeleteObjectARB(shader);
    throw;
  }
  return shader;
}

GLhandleARB makeProgram(const char* vertexSource, const char* fragmentSource) {
  if (!glUseProgramObjectARB) {
    throw gpgpu::Error(gpgpu::ErrorKind::MISSING_FEATURE,
                       "OpenGL hardware or software too old--no GLSL!");
  }
  GLhandleARB program = glCreateProgramObjectARB();
  GLhandleARB vertex = 0, fragment = 0;
  try {
    vertex = compileShader(GL_VERTEX_SHADER_ARB, vertexSource);
    fragment = compileShader(GL_FRAGMENT_SHADER_ARB, fragmentSource);
    glAttachObjectARB(program, vertex);
    glAttachObjectARB(program, fragment);
    glLinkProgramARB(program);
    checkBuild(program, GL_OBJECT_LINK_STATUS_ARB, "link");
  } catch (...) {
    // A caught failure leaves no GL objects behind.
    if (vertex) glDeleteObjectARB(vertex);
    if (fragment) glDeleteObjectARB(fragment);
    glDeleteObjectARB(program);
    throw;
  }
  glDeleteObjectARB(vertex);
  glDeleteObjectARB(fragment);
  return program;
}

std::string readTextFile(const char* path) {
  // A FIFO or a device is refused, not waited on: it "cannot be opened" as a
  // shader file.
  std::string text;
  if (!gpgpu::readRegularFile(path, text).empty()) return std::string("Cannot open file ") + path;
  return text;
}

GLhandleARB makeProgramFromFiles(const char* vertexPath, const char* fragmentPath) {
  std::string fragment = readTextFile(fragmentPath);
  std::string vertex = readTextFile(vertexPath);
  return makeProgram(vertex.c_str(), fragment.c_str());
}

namespace gpgpu {

Program::Program(const char* vertexSource, const char* fragmentSource)
    : handle_(makeProgram(vertexSource, fragmentSource)) {}

Program::~Program() {
  if (handle_ && !glInherited()) glDeleteObjectARB(handle_);
}

Program::Program(Program&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}

Program& Program::operator=(Program&& other) noexcept {
  if (this != &other) {
    if (handle_) glDeleteObjectARB(handle_);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

GLint Program::uniform(const std::string& name) const {
  // glGetUniformLocation is OpenGL 2.0; an older context with the
  // shader-object extension has the ARB entry point, which means the same.
  if (glGetUniformLocation) return glGetUniformLocation(handle_, name.c_str());
  return glGetUniformLocationARB(handle_, name.c_str());
}

}  // namespace gpgpu
