#include "rules/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace gpgpu {

std::string quoted(std::string_view text, std::size_t cap, char mark) {
  static const char HEX[] = "0123456789abcdef";
  std::string out(1, mark);
  for (unsigned char c : text.substr(0, cap)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  out += mark;
  if (text.size() > cap) out += "...";
  return out;
}

std::string openRegularFile(const std::string& path, int& fd, std::size_t& size) {
  // Non-blocking, so that a FIFO is refused below instead of waiting for a
  // writer; the flag changes nothing for a regular file.
  fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "no such file" : "cannot open it";
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    fd = -1;
    return "not a regular file";
  }
  size = std::size_t(info.st_size);
  return "";
}

std::string readRegularFile(const std::string& path, std::string& text) {
  int fd = -1;
  std::size_t size = 0;
  std::string why = openRegularFile(path, fd, size);
  if (!why.empty()) return why;
  // Read to the end, not to the size: a file may grow while it is read.
  text.clear();
  text.reserve(size);
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, std::size_t(n));
  }
  close(fd);
  return n < 0 ? "reading it failed" : "";
}

std::string wordList(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

}  // namespace gpgpu
