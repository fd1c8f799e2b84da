#pragma once

#include <GL/glew.h>

#include <string>

// Prints `message`, asks for ENTER and ends the process with status 1.
[[noreturn]] void fatalError(const std::string& message);

// Ends the process with status 1 after one line, "Error!  " and `line`, on
// standard output; no ENTER prompt. For misuse and GL failures that would
// otherwise give wrong numbers.
[[noreturn]] void fatalLine(const std::string& line);

// Set by a tool that runs without a user at a terminal (its name, e.g.
// "gpgpu-run"): every fatal stop then also writes one line naming the tool
// and the reason to standard error, and never waits for ENTER. Null by default.
extern const char* fatalToolName;

// Returns if `statusName` of `object` is set; otherwise reports its info log
// through fatalError, naming `what`.
void checkBuild(GLhandleARB object, GLenum statusName, const char* what);

GLhandleARB compileShader(GLenum type, const char* source);

// Links a program from two shader texts; a build failure ends the process.
GLhandleARB makeProgram(const char* vertexSource, const char* fragmentSource);

// The file's text, or "Cannot open file " and the path when it cannot be opened.
std::string readTextFile(const char* path);

GLhandleARB makeProgramFromFiles(const char* vertexPath, const char* fragmentPath);
