#pragma once

#include <string>

// The reports of an uncaught gpgpu::Error, which only the terminate handler
// that installFatalReports sets calls: nothing else in the toolkit ends its
// caller.

// Prints `message`, asks for ENTER and ends the process with status 1: the
// report an uncaught build failure ends with.
[[noreturn]] void fatalError(const std::string& message);

// Ends the process with status 1 after one line, "Error!  " and `line`, on
// standard output; no ENTER prompt: the report of any other uncaught Error.
[[noreturn]] void fatalLine(const std::string& line);

namespace gpgpu {

// Makes an uncaught Error end the process with its report: a build failure
// prints its report and waits for ENTER, any other prints "Error!  " and
// its line; both exit with status 1. Every other
// exception goes on to the terminate handler that was there before. Called
// by every bring-up of the original API (GpuContext, initWindow,
// initHeadless); doing it again does nothing.
void installFatalReports();

// Set by a tool that runs without a user at a terminal (its name, e.g.
// "gpgpu-run"): the fatal report then also writes one line naming the tool
// and the reason to standard error, and never waits for ENTER.
extern const char* fatalToolName;

}  // namespace gpgpu
