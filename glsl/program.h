#pragma once

#include <GL/glew.h>

#include <string>

// Prints `message`, asks for ENTER and ends the process with status 1.
[[noreturn]] void fatalError(const std::string& message);

// Returns if `statusName` of `object` is set; otherwise reports its info log
// through fatalError, naming `what`.
void checkBuild(GLhandleARB object, GLenum statusName, const char* what);

GLhandleARB compileShader(GLenum type, const char* source);

// Links a program from two shader texts; a build failure ends the process.
GLhandleARB makeProgram(const char* vertexSource, const char* fragmentSource);

// The file's text, or "Cannot open file " and the path when it cannot be opened.
std::string readTextFile(const char* path);

GLhandleARB makeProgramFromFiles(const char* vertexPath, const char* fragmentPath);
