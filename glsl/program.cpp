#include "glsl/program.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {
constexpr int INFO_LOG_SIZE = 10000;
}

void fatalError(const std::string& message) {
  std::cout << message << std::endl << std::endl;
  std::cout << "Press ENTER to quit ";
  // Input that ends or fails before a line feed ends the wait too: scripts and
  // CI run without a terminal and must not hang here.
  int c;
  do {
    c = std::cin.get();
  } while (std::cin && c != '\n');
  std::exit(1);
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
  if (!glUseProgramObjectARB) {
    std::cout << "Error!  OpenGL hardware or software too old--no GLSL!\n" << std::flush;
    std::exit(1);
  }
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
