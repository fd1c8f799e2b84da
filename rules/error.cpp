#include "rules/error.h"

#include <cctype>

namespace gpgpu {

Error::Error(ErrorKind kind, const std::string& line) : std::runtime_error(line), kind_(kind) {}

namespace {
// The text with every byte that does not belong to a well-formed UTF-8
// sequence replaced by '?': a driver's log may hold stray bytes (Mesa's has
// echoed parts of a name it could not take), and a front end that decodes
// the message as UTF-8 (Python) would raise on them in place of the error.
std::string wellFormed(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
    bool ok = n > 0 && i + n <= text.size() && !(n == 2 && c < 0xc2) && !(n == 4 && c > 0xf4);
    for (std::size_t k = 1; ok && k < n; k++) {
      ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    }
    if (ok && n == 3) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);  // overlong, surrogates
    }
    if (ok && n == 4) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
    }
    if (ok) {
      out.append(text, i, n);
      i += n;
    } else {
      out += '?';
      i++;
    }
  }
  return out;
}
}  // namespace

Error Error::build(const std::string& source, const std::string& driverLog) {
  const std::string what = wellFormed(source), log = wellFormed(driverLog);
  std::string first = what.substr(0, what.find('\n'));
  Error error(ErrorKind::BUILD, "a GLSL shader did not build: " +
                                    (what == "link" ? std::string("link") : "'" + first + "...'"));
  error.source_ = source;  // as built: callers compare it with their own text
  error.log_ = log;
  return error;
}

namespace {
// A log line without Mesa's "S:L(C): " or the "S:L: " of others before its
// words.
std::string withoutPlace(const std::string& line) {
  std::size_t p = line.compare(0, 7, "ERROR: ") == 0 ? 7 : 0;
  std::size_t q = p;
  while (q < line.size() && (std::isdigit(static_cast<unsigned char>(line[q])) || line[q] == ':' ||
                             line[q] == '(' || line[q] == ')')) {
    q++;
  }
  if (q == p || q >= line.size() || line[q] != ' ') return line;
  // NVIDIA's "S(L) : " has its colon after a blank.
  while (q < line.size() && line[q] == ' ') q++;
  if (q < line.size() && line[q] == ':') q++;
  while (q < line.size() && line[q] == ' ') q++;
  return line.substr(0, p) + line.substr(q);
}
}  // namespace

Error& Error::at(const std::string& section, int line, bool atEnd, const std::string& hint) {
  section_ = section;
  line_ = line;
  // The one line names the caller's own text, which is what a tool prints.
  std::string where =
      section.empty() ? "" : section + (line ? " line " + std::to_string(line) : "");
  if (atEnd && !where.empty()) where += ", at its end";
  std::string first = log_.substr(0, log_.find('\n'));
  if (atEnd) first = withoutPlace(first);
  static_cast<std::runtime_error&>(*this) = std::runtime_error(
      "a GLSL shader did not build" + (where.empty() ? "" : ": " + where) +
      (first.empty() ? "" : " (" + first + ")") + (hint.empty() ? "" : "; " + hint));
  return *this;
}

std::string Error::report() const {
  std::string text = "ERROR - Could not build GLSL shader: " + source_ + "\n\nERROR LOG:\n" + log_;
  if (!section_.empty()) {
    text +=
        "\n(line numbers count the prelude's lines and the kernel body's from 1 each; the "
        "first error is in the " +
        section_ + (line_ ? ", line " + std::to_string(line_) : std::string()) + ")";
  }
  return text;
}

namespace {
// Reads digits at `pos` into `value`; false when there are none.
bool digits(const std::string& text, std::size_t& pos, int& value) {
  std::size_t start = pos;
  value = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) &&
         pos - start < 9) {
    value = value * 10 + (text[pos++] - '0');
  }
  return pos > start;
}

bool at(const std::string& text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  pos++;
  return true;
}

// The line of "S:L(C)" (Mesa), "ERROR: S:L:" (AMD and others) or, at the
// start of a line, "S(L)" (NVIDIA), starting at `pos`.
int lineAt(const std::string& log, std::size_t pos) {
  int source = 0, line = 0, column = 0;
  std::size_t p = pos;
  if (log.compare(p, 7, "ERROR: ") == 0) p += 7;
  bool amd = p != pos;
  if (!digits(log, p, source)) return 0;
  if (at(log, p, ':') && digits(log, p, line)) {
    if (amd ? at(log, p, ':') : (at(log, p, '(') && digits(log, p, column) && at(log, p, ')'))) {
      return line;
    }
    return 0;
  }
  bool lineStart = pos == 0 || log[pos - 1] == '\n';
  if (lineStart && at(log, p, '(') && digits(log, p, line) && at(log, p, ')')) return line;
  return 0;
}
}  // namespace

int firstErrorLine(const std::string& log) {
  for (std::size_t pos = 0; pos < log.size(); pos++) {
    bool wordStart = pos == 0 || !std::isalnum(static_cast<unsigned char>(log[pos - 1]));
    if (!wordStart) continue;
    if (int line = lineAt(log, pos)) return line;
  }
  return 0;
}

}  // namespace gpgpu
