#pragma once

#include <stdexcept>
#include <string>

namespace gpgpu {

// What went wrong, for a caller that handles some failures and not others.
enum class ErrorKind {
  BUILD,            // a shader did not compile or link
  MISSING_FEATURE,  // the GL or EGL in use lacks something the toolkit needs
  RESOURCE,         // GL could not make an object: out of memory, or a size it refuses
  MISUSE,           // the toolkit was called in a way that cannot give the right result
};

// The one error the toolkit throws. what() is one line. The library never
// ends its caller; a program of the original API that does not catch it
// gets that API's fatal report (classic/fatal.h).
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& line);
  ErrorKind kind() const { return kind_; }

  // Only for BUILD: the complete shader text ("link" for a link failure),
  // GL's info log, and where the first error is in the caller's own text.
  const std::string& source() const { return source_; }
  const std::string& log() const { return log_; }
  const std::string& section() const { return section_; }  // "kernel body", "prelude" or ""
  int line() const { return line_; }                       // 1 first; 0 when unknown

  // The message and the log are made well-formed UTF-8; the source is kept as built.
  static Error build(const std::string& source, const std::string& log);
  // `atEnd`: the log names a line past the section's end (a body's last
  // statement without its `;`), so the message names the section's last
  // line and leaves out the log's own place, which is the generated text's.
  // `hint`, when given, follows the log's line after a semicolon.
  Error& at(const std::string& section, int line, bool atEnd = false, const std::string& hint = "");

  // The build report as the fatal path prints it: the text, then GL's log.
  std::string report() const;

 private:
  ErrorKind kind_;
  std::string source_, log_, section_;
  int line_ = 0;
};

// The line number of the first error in a GLSL info log (Mesa's "0:3(2):",
// NVIDIA's "0(3) :", AMD's "ERROR: 0:3:"), or 0 when none is found.
int firstErrorLine(const std::string& log);

}  // namespace gpgpu
