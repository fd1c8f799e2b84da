#pragma once

// GL types are all this header needs, so a program that included gl.h first
// (which GLEW refuses to follow) keeps its own.
#if !defined(__gl_h_) && !defined(__GL_H__) && !defined(__glew_h__)
#include <GL/glew.h>
#endif

#include <string>
#include <utility>

#include "../rules/error.h"

namespace gpgpu {
struct GlEntries;
}  // namespace gpgpu

// The calls below reach GL through the process's living context
// (gpgpu::livingGl); the library's own go through a context's entry points
// (the forms in namespace gpgpu).

// Returns if `statusName` of `object` is set; otherwise throws a build Error
// carrying `what` and the info log.
void checkBuild(GLhandleARB object, GLenum statusName, const char* what);

// Deletes a shader or a program made by the calls below.
void deleteShader(GLhandleARB shader);
void deleteProgram(GLhandleARB program);

// A compiled shader; throws a build Error (and deletes the shader) when it
// does not compile.
GLhandleARB compileShader(GLenum type, const char* source);

// Links a program from two shader texts. On failure it throws, and nothing it
// made is left behind. The handle is the caller's; gpgpu::Program owns one.
GLhandleARB makeProgram(const char* vertexSource, const char* fragmentSource);

// The file's text, or "Cannot open file " and the path when it cannot be opened.
std::string readTextFile(const char* path);

GLhandleARB makeProgramFromFiles(const char* vertexPath, const char* fragmentPath);

namespace gpgpu {

// The same calls through `gl`, the entry points of the context they act on.
void checkBuild(const GlEntries& gl, GLuint object, GLenum statusName, const char* what);
GLuint compileShader(const GlEntries& gl, GLenum type, const char* source);
GLuint makeProgram(const GlEntries& gl, const char* vertexSource, const char* fragmentSource);

// Owns one linked program object, deleted through the entry points of the
// context it was made on; moves, never copies. A moved-from Program holds 0
// and deletes nothing.
class Program {
 public:
  Program() = default;
  // On the process's living context.
  Program(const char* vertexSource, const char* fragmentSource);
  Program(const GlEntries& gl, const char* vertexSource, const char* fragmentSource);
  ~Program();
  Program(Program&& other) noexcept;
  Program& operator=(Program&& other) noexcept;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  GLhandleARB handle() const { return handle_; }
  // Gives the program up without deleting it.
  GLhandleARB release() noexcept { return std::exchange(handle_, 0); }
  // A uniform's location, or -1 when the program does not use it.
  GLint uniform(const std::string& name) const;

  // While a context's renderer threads are open (GlState::settleThreads),
  // the programs made on `gl` keep their sources, and rebuildRecorded
  // builds each again, in the order they were made, on the GL context that
  // replaced it: the same sources on the same driver give the same uniform
  // locations. record(nullptr) ends the recording.
  static void record(const GlEntries* gl);
  static void rebuildRecorded(const GlEntries& gl);

 private:
  const GlEntries* gl_ = nullptr;
  GLhandleARB handle_ = 0;
};

}  // namespace gpgpu
