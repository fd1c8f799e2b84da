#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gpgpu {

// Text from outside the program (a path, a file's header, a kernel body) as
// it goes into a one-line message, between two `mark`s: printable ASCII as it
// is, a line feed as \n, every other byte (control bytes, the backslash,
// bytes from 0x7f up) as \xNN, so that the text can neither break the line
// nor drive the terminal. At most `cap` bytes of it are shown, with "..."
// after the closing mark when it was cut.
std::string quoted(std::string_view text, std::size_t cap, char mark = '\'');

// Words as a sentence lists them: "a", "a and b", "a, b and c".
std::string wordList(const std::vector<std::string>& words);

// Opens the file at `path` for reading if it is a regular file; anything else
// (a FIFO, a device, a folder) is refused without blocking, as a FIFO with no
// writer would. Returns an empty text with `fd` (the caller's to close) and
// `size` set, or why not: "no such file", "cannot open it" or "not a regular
// file".
std::string openRegularFile(const std::string& path, int& fd, std::size_t& size);

// The whole of the regular file at `path`, in `text`. Returns an empty text,
// or why not: as openRegularFile says, or "reading it failed".
std::string readRegularFile(const std::string& path, std::string& text);

}  // namespace gpgpu
