#pragma once

#include <string>

// The reports of an uncaught gpgpu::Error, which only the terminate handler
// that installFatalReports sets calls (glsl/error.h): nothing else in the
// toolkit ends its caller.

// Prints `message`, asks for ENTER and ends the process with status 1: the
// report an uncaught build failure ends with.
[[noreturn]] void fatalError(const std::string& message);

// Ends the process with status 1 after one line, "Error!  " and `line`, on
// standard output; no ENTER prompt: the report of any other uncaught Error.
[[noreturn]] void fatalLine(const std::string& line);
