#!/usr/bin/env python3
r"""Doxygen's input filter for the toolkit's headers: their comments are plain
`//` prose, which Doxygen would skip, so this marks the ones that document a
declaration as Doxygen's own, line for line (warnings keep their line numbers):

- a run of `//` lines directly above a declaration (no blank line between,
  at namespace or class level) becomes `///`;
- a `//` after a member or an enumerator on its line becomes `///<`.

The comments are prose, not Doxygen markup, in two ways that would
otherwise read as commands: C's escapes (a line feed as \n, a byte as \xNN)
and preprocessor directives named in the text (the #version line). Outside
`code spans` those are escaped, so they show as written; anything else
Doxygen reads as markup (another backslash or @ command, HTML, @param) is
left as it is and must be right.

Everything else stays a plain comment: remarks set apart by a blank line,
those above preprocessor lines, namespaces, access labels or closing
braces, and any comment inside a function body.

Usage (Doxygen runs it as INPUT_FILTER): doxygen_filter.py HEADER
"""

import re
import sys

COMMENT = re.compile(r"^(\s*)//(?![/!])(.*)$")
# What a `{` opens at namespace or class level rather than a function body.
SCOPE = re.compile(r"^\s*(template\s*<.*>\s*)?(namespace|class|struct|union|enum)\b"
                   r"|^\s*extern\s+\"C\"")
# C's escapes, not Doxygen's commands of similar names (\note, \tparam, \xrefitem).
C_ESCAPE = re.compile(r"\\(?=x[0-9A-Za-z]{2}\b|[ntr0\\\"'](?![A-Za-z]))")
DIRECTIVE = re.compile(r"(?<![\\\w])#(?=(version|line|include|define|undef|if|ifdef|ifndef|elif|else"
                       r"|endif|pragma|extension|error)\b)")
NOT_DOCUMENTED = re.compile(r"^\s*(#(?!\s*define\b)|namespace\b|(public|private|protected)\s*:|\}|$)")


def as_prose(text):
    """`text` with C's escapes and named directives escaped outside code spans."""
    pieces = text.split("`")
    for k in range(0, len(pieces), 2):  # the even pieces are outside `...`
        pieces[k] = DIRECTIVE.sub(r"\\#", C_ESCAPE.sub(r"\\\\", pieces[k]))
    return "`".join(pieces)


def split_code(line):
    """(code, comment) of a line: the comment is the text after a `//` that
    is outside string and character literals, or None."""
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif line.startswith("//", i):
            return line[:i], line[i + 2:]
        elif line.startswith("/*", i):
            end = line.find("*/", i + 2)
            if end < 0:
                return line, None
            i = end + 1
        i += 1
    return line, None


class Scopes:
    """Which braces are open: True for a namespace, class or enum, False for a
    function body or an initializer."""

    def __init__(self):
        self.open = []
        self.statement = ""

    def at_declaration_level(self):
        return all(self.open)

    def feed(self, code):
        for c in code:
            if c == "{":
                self.open.append(bool(SCOPE.search(self.statement)))
                self.statement = ""
            elif c == "}":
                if self.open:
                    self.open.pop()
                self.statement = ""
            elif c == ";":
                self.statement = ""
            else:
                self.statement += c
        self.statement += " "


def filtered(lines):
    out = list(lines)
    scopes = Scopes()
    block = []  # indices of the comment lines just above, at declaration level
    for i, line in enumerate(lines):
        whole = COMMENT.match(line)
        if whole:
            if scopes.at_declaration_level():
                block.append(i)
            continue
        if block and not NOT_DOCUMENTED.match(line):
            for j in block:
                indent, text = COMMENT.match(lines[j].rstrip("\n")).groups()
                out[j] = indent + "///" + as_prose(text) + "\n"
        block = []
        code, comment = split_code(line.rstrip("\n"))
        if (comment is not None and not comment.startswith(("/", "!"))
                and scopes.at_declaration_level()
                and re.search(r"[;,]\s*$", code) and not code.lstrip().startswith(("#", "}"))):
            out[i] = code + "///<" + as_prose(comment) + "\n"
        if not code.lstrip().startswith("#"):  # a directive is no part of a statement
            scopes.feed(code)
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as header:
        lines = header.readlines()
    sys.stdout.writelines(filtered(lines))


if __name__ == "__main__":
    main()
