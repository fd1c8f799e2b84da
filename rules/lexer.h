#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gpgpu {

// One token of GLSL text (a kernel's body, its prelude, a whole shader), as
// offsets into that text. Blanks (space, tab, CR, LF) lie between tokens.
// Every check of a kernel's text and the mapping into the newer dialects
// read it through glslTokens, so that they all see the same words.
struct GlslToken {
  enum Kind {
    IDENTIFIER,    // a letter or '_', then letters, digits and '_'
    NUMBER,        // a digit (or '.' and a digit), then letters, digits, '.'
                   // and a sign after an e or E (not in hex): 1.5e-3, 0x1Fu, 2.0lf
    PUNCTUATION,   // the longest of GLSL's operators there (<<=, ++, &&...),
                   // or any other one byte ('#', '{', a control byte...)
    COMMENT,       // "//" up to the line feed (not included), or "/*" to "*/"
    CONTINUATION,  // a backslash at the end of a line, with the line's end
  };
  Kind kind;
  std::size_t begin, end;
  // On a preprocessor line: one whose first token is '#', with the lines its
  // continuations join to it.
  bool directive = false;
  // False only for a "/*" comment that the text ends in.
  bool closed = true;

  std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
};

std::vector<GlslToken> glslTokens(std::string_view text);

// Whether `word` is one of the identifiers of `text`: outside comments, or
// with `inComments` inside them too, read as code (for a check that must
// err on the side of yes).
bool hasIdentifier(std::string_view text, std::string_view word, bool inComments = false);

// The body with each comment turned into one blank (none for one that
// the body ends in).
std::string withoutComments(std::string_view body);

// Where `word` stands as an identifier in `code`, in order.
std::vector<std::size_t> wordsAt(const std::string& code, std::string_view word);

}  // namespace gpgpu
