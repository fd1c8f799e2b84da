#pragma once

#include <cstddef>
#include <memory>
#include <string>

// How gpgpu-run refuses what it is given: one line on standard error,
// "gpgpu-run: " and the reason, and this status. Temporary files go at exit.
constexpr int BAD_INPUT = 2;

// How much of a text from outside (a path, an option's value) a message quotes.
constexpr std::size_t SHOWN = 200;

[[noreturn]] void fail(const std::string& reason);

// One line on standard error, "gpgpu-run: " and the note; the run goes on.
void warn(const std::string& note);

// Makes a toolkit error of kind MISUSE that nothing catches end the run as
// bad input does: it is the user's to fix, like any other bad argument. Any
// other error still ends with the toolkit's fatal report (status 1), from
// where it was thrown.
void refuseMisuse();

// Room for `count` floats, not zero-filled (it is overwritten at once), or a
// refusal: nothing larger than the machine's memory is even tried.
std::unique_ptr<float[]> hostFloats(std::size_t count, const std::string& what);
