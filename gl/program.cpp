/*
 * Compiles and links GLSL through a table of GL entry points, and ties each program's life to the
 * context that owns the table. The global build and delete functions fetch the living context's
 * table and pass on to the namespace forms, where checkBuild turns a failed status into an Error.
 * Program owns the resulting handle and, while recording is on for its table, enters its address
 * and sources in a process-wide list. Moves and destruction keep that list in step, so
 * rebuildRecorded can put new handles into the same Program objects.
 */
#include "gl/program.h"

#include <utility>
#include <vector>

#include "gl/context.h"
#include "gl/fork.h"
#include "rules/dialect.h"
#include "rules/text.h"

namespace {
constexpr int INFO_LOG_SIZE = 10000;

const gpgpu::GlEntries& living() { return gpgpu::livingGl().entries; }

// Whether the context whose entry points a program holds still lives: one
// dropped before it took the program along.
bool lives(const gpgpu::GlEntries* gl) {
  const gpgpu::GlState* state = gpgpu::livingGlOrNull();
  // Compares addresses, since the table is a member of its GlState. In a forked child the answer
  // is false, so destructors there make no GL call.
  return !gpgpu::glInherited() && state && &state->entries == gl;
}
}  // namespace

namespace gpgpu {

void checkBuild(const GlEntries& gl, GLuint object, GLenum statusName, const char* what) {
  // The ARB status names are the core ones' values.
  GLint status = 0;
  // Picks between the program and shader queries, which are separate functions outside COMPAT.
  bool link = statusName == GL_OBJECT_LINK_STATUS_ARB;
  (link ? gl.getProgramiv : gl.getShaderiv)(object, link ? GL_LINK_STATUS : GL_COMPILE_STATUS,
                                            &status);
  if (status) return;
  static char log[INFO_LOG_SIZE];
  GLsizei length = 0;
  (link ? gl.getProgramInfoLog : gl.getShaderInfoLog)(object, INFO_LOG_SIZE, &length, log);
  throw Error::build(what, std::string(log, length));
}

GLuint compileShader(const GlEntries& gl, GLenum type, const char* source) {
  GLuint shader = gl.createShader(type);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  try {
    checkBuild(gl, shader, GL_OBJECT_COMPILE_STATUS_ARB, source);
  } catch (...) {
    gl.deleteShader(shader);
    throw;
  }
  return shader;
}

GLuint makeProgram(const GlEntries& gl, const char* vertexSource, const char* fragmentSource) {
  // Entries are null where the context lacks them, so this test has to come before the first call
  // through the table.
  if (!gl.createProgram || !gl.useProgram) {
    throw Error(ErrorKind::MISSING_FEATURE, "OpenGL hardware or software too old--no GLSL!");
  }
  GLuint program = gl.createProgram();
  GLuint vertex = 0, fragment = 0;
  try {
    vertex = compileShader(gl, GL_VERTEX_SHADER_ARB, vertexSource);
    fragment = compileShader(gl, GL_FRAGMENT_SHADER_ARB, fragmentSource);
    gl.attachShader(program, vertex);
    gl.attachShader(program, fragment);
    gl.linkProgram(program);
    checkBuild(gl, program, GL_OBJECT_LINK_STATUS_ARB, "link");
  } catch (...) {
    // A caught failure leaves no GL objects behind.
    if (vertex) gl.deleteShader(vertex);
    // A shader whose own compile failed is still 0 here, as compileShader has already deleted it.
    if (fragment) gl.deleteShader(fragment);
    gl.deleteProgram(program);
    throw;
  }
  // GL only flags an attached shader for deletion, so both last until the program is deleted.
  gl.deleteShader(vertex);
  gl.deleteShader(fragment);
  return program;
}

}  // namespace gpgpu

void checkBuild(GLhandleARB object, GLenum statusName, const char* what) {
  gpgpu::checkBuild(living(), object, statusName, what);
}

void deleteShader(GLhandleARB shader) { living().deleteShader(shader); }

void deleteProgram(GLhandleARB program) { living().deleteProgram(program); }

GLhandleARB compileShader(GLenum type, const char* source) {
  return gpgpu::compileShader(living(), type, source);
}

GLhandleARB makeProgram(const char* vertexSource, const char* fragmentSource) {
  // A program the caller owns cannot be built again on another GL context.
  gpgpu::livingGl().closeThreads();
  return gpgpu::makeProgram(living(), vertexSource, fragmentSource);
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
  // An unreadable file's message is compiled as if it were a shader, and the build Error then
  // carries that message as its `what`.
  return makeProgram(vertex.c_str(), fragment.c_str());
}

namespace gpgpu {

Program::Program(const char* vertexSource, const char* fragmentSource)
    : Program(living(), vertexSource, fragmentSource) {}

namespace {
// The programs Program::record keeps, in the order they were made.
struct Recorded {
  Program* program;
  std::string vertex, fragment;
};
struct Recording {
  const GlEntries* gl = nullptr;
  std::vector<Recorded> programs;
};
Recording& recording() {
  // Never deleted, so a Program destroyed during static destruction still finds the list.
  static Recording* r = new Recording;
  return *r;
}
void forget(const Program* program) {
  auto& list = recording().programs;
  for (auto i = list.begin(); i != list.end(); ++i) {
    if (i->program == program) {
      list.erase(i);
      return;
    }
  }
}
// The list holds addresses, so a Program that moves has to be retargeted, or a rebuild would write
// through the old address.
void moved(const Program* from, Program* to) {
  for (Recorded& r : recording().programs) {
    if (r.program == from) r.program = to;
  }
}
}  // namespace

Program::Program(const GlEntries& gl, const char* vertexSource, const char* fragmentSource)
    : gl_(&gl), handle_(makeProgram(gl, vertexSource, fragmentSource)) {
  if (recording().gl == &gl) recording().programs.push_back({this, vertexSource, fragmentSource});
}

Program::~Program() {
  if (!recording().programs.empty()) forget(this);
  if (handle_ && lives(gl_)) gl_->deleteProgram(handle_);
}

Program::Program(Program&& other) noexcept
    : gl_(other.gl_), handle_(std::exchange(other.handle_, 0)) {
  if (!recording().programs.empty()) moved(&other, this);
}

Program& Program::operator=(Program&& other) noexcept {
  if (this != &other) {
    if (!recording().programs.empty()) {
      // The old entry has to go first: after moved() two entries could name this object, and
      // forget() erases only the first it meets.
      forget(this);
      moved(&other, this);
    }
    if (handle_ && lives(gl_)) gl_->deleteProgram(handle_);
    gl_ = other.gl_;
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

void Program::record(const GlEntries* gl) {
  recording().gl = gl;
  if (!gl) recording().programs.clear();
}

void Program::rebuildRecorded(const GlEntries& gl) {
  for (Recorded& r : recording().programs) {
    // The old name died with the old GL context.
    if (r.program->handle_) {
      // Only handle_ changes. Deletion and uniform lookups still go through gl_, so `gl` must be
      // the table these programs already point to.
      r.program->handle_ = makeProgram(gl, r.vertex.c_str(), r.fragment.c_str());
    }
  }
}

GLint Program::uniform(const std::string& name) const {
  if (!gl_) return -1;  // a moved-from or empty program uses none
  return gl_->uniformLocation(handle_, name.c_str());
}

}  // namespace gpgpu
