/*
 * Splits GLSL text into tokens from left to right and answers searches for words and comments from
 * them. glslTokens skips the blanks, lets tokenEnd set each token's kind and end, and itself
 * tracks which lines are directives. The other functions tokenise their text afresh on each call,
 * so a word matches only as a whole identifier. Tokens are offsets and mean something only with
 * the text they came from.
 */
#include "rules/lexer.h"

namespace gpgpu {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// GLSL's operators of more than one byte, the longer first where one starts another.
constexpr std::string_view OPERATORS[] = {
    "<<=", ">>=", "||", "&&", "^^", "==", "!=", "<=", ">=", "<<", ">>",
    "++",  "--",  "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};

// The end of the token that starts at `i` (not a blank), and its kind.
std::size_t tokenEnd(std::string_view text, std::size_t i, GlslToken& token) {
  const char c = text[i];
  const std::string_view rest = text.substr(i);
  // substr stops at the text's end, so these tests need no length check. Comments come first, or
  // their '/' would pass as an operator.
  if (rest.substr(0, 2) == "//") {
    token.kind = GlslToken::COMMENT;
    std::size_t end = text.find('\n', i);
    return end == std::string_view::npos ? text.size() : end;
  }
  if (rest.substr(0, 2) == "/*") {
    token.kind = GlslToken::COMMENT;
    std::size_t end = text.find("*/", i + 2);
    token.closed = end != std::string_view::npos;
    return token.closed ? end + 2 : text.size();
  }
  if (c == '\\' && (rest.substr(1, 1) == "\n" || rest.substr(1, 2) == "\r\n")) {
    token.kind = GlslToken::CONTINUATION;
    return i + (text[i + 1] == '\n' ? 2 : 3);
  }
  std::size_t end = i;
  if (isLetter(c)) {
    token.kind = GlslToken::IDENTIFIER;
    while (end < text.size() && (isLetter(text[end]) || isDigit(text[end]))) end++;
    return end;
  }
  if (isDigit(c) || (c == '.' && rest.size() > 1 && isDigit(rest[1]))) {
    token.kind = GlslToken::NUMBER;
    const bool hex = rest.substr(0, 2) == "0x" || rest.substr(0, 2) == "0X";
    while (end < text.size()) {
      const char d = text[end];
      // The first byte is a digit or '.', so text[end - 1] is read only inside the token. 1e+2 is
      // one number, but 0x1e+2 is three tokens, as e is a hex digit there.
      const bool sign =
          (d == '+' || d == '-') && !hex && (text[end - 1] == 'e' || text[end - 1] == 'E');
      if (!isLetter(d) && !isDigit(d) && d != '.' && !sign) break;
      end++;
    }
    return end;
  }
  token.kind = GlslToken::PUNCTUATION;
  for (std::string_view op : OPERATORS) {
    // The first match wins, so "<<=" must stay ahead of "<<" in the list.
    if (rest.substr(0, op.size()) == op) return i + op.size();
  }
  // At least one byte is taken whatever it is, so the loop in glslTokens moves on.
  return i + 1;
}

}  // namespace

std::vector<GlslToken> glslTokens(std::string_view text) {
  std::vector<GlslToken> tokens;
  bool lineStart = true, directive = false;
  for (std::size_t i = 0; i < text.size();) {
    if (isBlank(text[i])) {
      // A line feed inside a continuation or a block comment belongs to that token and is not seen
      // here, so a directive runs on past it.
      if (text[i] == '\n') lineStart = true, directive = false;
      i++;
      continue;
    }
    GlslToken token{GlslToken::PUNCTUATION, i, i};
    token.end = tokenEnd(text, i, token);
    // Comments and continuations leave lineStart set, so a '#' after a leading block comment still
    // opens a directive.
    if (lineStart && token.kind != GlslToken::COMMENT && token.kind != GlslToken::CONTINUATION) {
      directive = text[i] == '#';
      lineStart = false;
    }
    token.directive = directive;
    tokens.push_back(token);
    i = token.end;
  }
  return tokens;
}

bool hasIdentifier(std::string_view text, std::string_view word, bool inComments) {
  if (text.find(word) == std::string_view::npos) return false;  // the common case, at no cost
  for (const GlslToken& token : glslTokens(text)) {
    if (token.kind == GlslToken::IDENTIFIER && token.in(text) == word) return true;
    // A comment's text without its opening "//" or "/*" (a closing "*/" is
    // punctuation there), each time shorter.
    if (inComments && token.kind == GlslToken::COMMENT &&
        hasIdentifier(token.in(text).substr(2), word, true)) {
      return true;
    }
  }
  return false;
}

std::string withoutComments(std::string_view body) {
  std::string code;
  std::size_t copied = 0;
  for (const GlslToken& token : glslTokens(body)) {
    if (token.kind != GlslToken::COMMENT) continue;
    code.append(body.substr(copied, token.begin - copied));
    if (body.substr(token.begin, 2) == "/*" && token.closed) code += ' ';
    copied = token.end;
  }
  // The rest after the last comment, or the whole body if it has none.
  code.append(body.substr(copied));
  return code;
}

std::vector<std::size_t> wordsAt(const std::string& code, std::string_view word) {
  std::vector<std::size_t> found;
  if (code.find(word) == std::string::npos) return found;  // the common case, at no cost
  for (const GlslToken& token : glslTokens(code)) {
    if (token.kind == GlslToken::IDENTIFIER && token.in(code) == word) found.push_back(token.begin);
  }
  return found;
}

}  // namespace gpgpu
