/*
 * Compiles and links GLSL programs through one of two sets of GL calls, the ARB shader objects or
 * the core ones, as modern() decides at each step. makeProgram compiles both shaders, links them
 * and returns a handle its caller must delete; Program owns such a handle. checkBuild turns a
 * failed compile or link into an exception, and the callers above free their own GL objects and
 * rethrow.
 */
#include "glsl/program.h"

#include <utility>

#include "glsl/dialect.h"
#include "window/gl_entry.h"
#include "glsl/fork.h"
#include "glsl/text.h"

namespace {
constexpr int INFO_LOG_SIZE = 10000;
}  // namespace

namespace {
// The compatibility profile keeps the ARB shader objects the toolkit has
// always used; the core profile and OpenGL ES have only the core calls.
bool modern() { return gpgpu::currentApi() != gpgpu::GlApi::COMPAT; }
}  // namespace

void checkBuild(GLhandleARB object, GLenum statusName, const char* what) {
  GLint status = 0;
  // Outside the compatibility profile statusName only tells link from compile; the core enum is
  // then used in its place.
  bool link = statusName == GL_OBJECT_LINK_STATUS_ARB;
  if (!modern()) {
    glGetObjectParameterivARB(object, statusName, &status);
  } else if (link) {
    glGetProgramiv(object, GL_LINK_STATUS, &status);
  } else {
    glGetShaderiv(object, GL_COMPILE_STATUS, &status);
  }
  if (status) return;
  // The buffer is static and each failure overwrites it, so the log is copied into the exception.
  // length leaves out the terminating NUL.
  static char log[INFO_LOG_SIZE];
  GLsizei length = 0;
  if (!modern()) {
    glGetInfoLogARB(object, INFO_LOG_SIZE, &length, log);
  } else if (link) {
    glGetProgramInfoLog(object, INFO_LOG_SIZE, &length, log);
  } else {
    glGetShaderInfoLog(object, INFO_LOG_SIZE, &length, log);
  }
  throw gpgpu::Error::build(what, std::string(log, length));
}

void deleteShader(GLhandleARB shader) {
  modern() ? glDeleteShader(shader) : glDeleteObjectARB(shader);
}

void deleteProgram(GLhandleARB program) {
  modern() ? glDeleteProgram(program) : glDeleteObjectARB(program);
}

GLhandleARB compileShader(GLenum type, const char* source) {
  GLhandleARB shader = modern() ? glCreateShader(type) : glCreateShaderObjectARB(type);
  if (modern()) {
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
  } else {
    glShaderSourceARB(shader, 1, &source, nullptr);
    glCompileShaderARB(shader);
  }
  try {
    checkBuild(shader, GL_OBJECT_COMPILE_STATUS_ARB, source);
  } catch (...) {
    deleteShader(shader);
    throw;
  }
  return shader;
}

GLhandleARB makeProgram(const char* vertexSource, const char* fragmentSource) {
  if (modern() ? !glCreateProgram : !glUseProgramObjectARB) {
    throw gpgpu::Error(gpgpu::ErrorKind::MISSING_FEATURE,
                       "OpenGL hardware or software too old--no GLSL!");
  }
  GLhandleARB program = modern() ? glCreateProgram() : glCreateProgramObjectARB();
  // 0 marks a shader not yet made. If the fragment shader fails, vertex is set and freed below,
  // while fragment is still 0 because compileShader deleted its own.
  GLhandleARB vertex = 0, fragment = 0;
  try {
    vertex = compileShader(GL_VERTEX_SHADER_ARB, vertexSource);
    fragment = compileShader(GL_FRAGMENT_SHADER_ARB, fragmentSource);
    if (modern()) {
      glAttachShader(program, vertex);
      glAttachShader(program, fragment);
      glLinkProgram(program);
    } else {
      glAttachObjectARB(program, vertex);
      glAttachObjectARB(program, fragment);
      glLinkProgramARB(program);
    }
    checkBuild(program, GL_OBJECT_LINK_STATUS_ARB, "link");
  } catch (...) {
    // A caught failure leaves no GL objects behind.
    if (vertex) deleteShader(vertex);
    if (fragment) deleteShader(fragment);
    deleteProgram(program);
    throw;
  }
  // GL keeps an attached shader until its program is deleted, so these calls only mark the two to
  // go with it.
  deleteShader(vertex);
  deleteShader(fragment);
  return program;
}

std::string readTextFile(const char* path) {
  // A FIFO or a device is refused, not waited on: it "cannot be opened" as a
  // shader file.
  std::string text;
  // The message takes the place of the text: makeProgramFromFiles hands it to the compiler, where
  // it fails as GLSL and so shows up in the build error.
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
  if (handle_ && !glInherited()) deleteProgram(handle_);
}

// The source is left with 0, which the destructor skips, so one object owns the program.
Program::Program(Program&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}

Program& Program::operator=(Program&& other) noexcept {
  // Without this test a self-move would delete the program and keep its dead handle.
  if (this != &other) {
    if (handle_) deleteProgram(handle_);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

GLint Program::uniform(const std::string& name) const {
  return gl::uniformLocation(handle_, name.c_str());
}

}  // namespace gpgpu
