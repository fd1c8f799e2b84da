#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "rules/error.h"

// How gpgpu-run refuses what it is given: one line on standard error,
// "gpgpu-run: " and the reason, and this status. Temporary files go at exit.
constexpr int BAD_INPUT = 2;

// How much of a text from outside (a path, an option's value) a message quotes.
constexpr std::size_t SHOWN = 200;

// How a run ends early: thrown, and caught in main, which prints the line
// and returns the status, so that what the run holds (the kernels, arrays
// and GL context) is destroyed on the way out, as on a toolkit error.
struct Failure {
  std::string reason;
  int status;
};

// Throws Failure with `reason` and BAD_INPUT.
[[noreturn]] void fail(const std::string& reason);

// One line on standard error, "gpgpu-run: " and the note; the run goes on.
void warn(const std::string& note);

// How a run ends on a toolkit error: one of kind MISUSE as bad input is (it
// is the user's to fix, like any other bad argument); any other kind with
// status FAILED and its report on standard error, standard output left to
// the results (`--reduce sum > sums.txt` never collects a shader): for a
// build failure the shader's text, GL's log and where the first error is in
// the body or prelude, then one line "gpgpu-run: " and the reason.
constexpr int FAILED = 1;
// Prints that report and returns the status.
int reportError(const gpgpu::Error& error);
// Prints a Failure's line and returns its status.
int reportFailure(const Failure& failure);

// Gives an error or Failure that escapes main's catch (through a noexcept
// function) the same report, and ends the process with its status.
void reportErrorsOurselves();

// Room for `bytes` bytes, not zero-filled (it is overwritten at once), or a
// refusal: nothing larger than the machine's memory is even tried.
std::unique_ptr<unsigned char[]> hostBytes(std::size_t bytes, const std::string& what);
