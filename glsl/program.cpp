#include "glsl/program.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {
constexpr int INFO_LOG_SIZE = 10000;

void tellTool(const std::string& reason) {
  if (!fatalToolName) return;
  std::cout << std::flush;
  std::fprintf(stderr, "%s: %s\n", fatalToolName, reason.c_str());
}

// Work still queued in the renderer would be flushed by the window system's
// exit handler, after Mesa's compiler has already been torn down (llvmpipe
// then crashes): finish it while everything is alive. Without a current
// context glFinish does nothing.
[[noreturn]] void exitFatally() {
  glFinish();
  std::exit(1);
}
}  // namespace

const char* fatalToolName = nullptr;

void fatalLine(const std::string& line) {
  std::cout << "Error!  " << line << "\n" << std::flush;
  tellTool(line);
  exitFatally();
}

void fatalError(const std::string& message) {
  std::cout << message << std::endl << std::endl;
  if (fatalToolName) {
    tellTool("a GLSL shader did not build; its text and the compiler's log are on standard output");
    exitFatally();
  }
  std::cout << "Press ENTER to quit ";
  // Input that ends or fails before a line feed ends the wait too: scripts and
  // CI run without a terminal and must not hang here.
  int c;
  do {
    c = std::cin.get();
  } while (std::cin && c != '\n');
  exitFatally();
}

void checkBuild(GLhandleARB object, GLenum statusName, const char* what) {
  GLint status = 0;
  glGetObjectParameterivARB(object, statusName, &status);
  if (status) return;
  static char log[INFO_LOG_SIZE];
  GLsizei length = 0;
  glGetInfoLogARB(object, INFO_LOG_SIZE, &length, log);
  fatalError(std::string("ERROR - Could not build GLSL shader: ") + what + "\n\nERROR LOG:\n" +
             std::string(log, length));
}

GLhandleARB compileShader(GLenum type, const char* source) {
  GLhandleARB shader = glCreateShaderObjectARB(type);
  glShaderSourceARB(shader, 1, &source, nullptr);
  glCompileShaderARB(shader);
  checkBuild(shader, GL_OBJECT_COMPILE_STATUS_ARB, source);
  return shader;
}

GLhandleARB makeProgram(const char* vertexSource, const char* fragmentSource) {
  if (!glUseProgramObjectARB) fatalLine("OpenGL hardware or software too old--no GLSL!");
  GLhandleARB program = glCreateProgramObjectARB();
  GLhandleARB vertex = compileShader(GL_VERTEX_SHADER_ARB, vertexSource);
  GLhandleARB fragment = compileShader(GL_FRAGMENT_SHADER_ARB, fragmentSource);
  glAttachObjectARB(program, vertex);
  glAttachObjectARB(program, fragment);
  glLinkProgramARB(program);
  checkBuild(program, GL_OBJECT_LINK_STATUS_ARB, "link");
  glDeleteObjectARB(vertex);
  glDeleteObjectARB(fragment);
  return program;
}

std::string readTextFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::string("Cannot open file ") + path;
  std::string text;
  char c;
  while (in.get(c)) text += c;
  return text;
}

GLhandleARB makeProgramFromFiles(const char* vertexPath, const char* fragmentPath) {
  std::string fragment = readTextFile(fragmentPath);
  std::string vertex = readTextFile(vertexPath);
  return makeProgram(vertex.c_str(), fragment.c_str());
}
