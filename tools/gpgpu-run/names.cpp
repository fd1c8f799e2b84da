/*
 * Tests a name or a kernel body as plain text and returns an empty string when it is accepted, or
 * else the reason for the refusal, worded for a message. Nothing here compiles GLSL or keeps state
 * between calls. A name goes through a chain of tests, from its characters to the table of
 * reserved words, and the first that fails decides the message. A body is copied without its
 * comments, and the copy is searched for gl_FragColor and gl_FragData.
 */
#include "tools/gpgpu-run/names.h"

#include <algorithm>
#include <iterator>

#include "glsl/text.h"

namespace {

// Keywords and reserved words of GLSL (through 4.x, so that no version's
// compiler refuses the name), the built-in type names, and the names the
// kernel's own frame uses.
constexpr std::string_view RESERVED[] = {
    "active",
    "asm",
    "atomic_uint",
    "attribute",
    "bool",
    "break",
    "buffer",
    "bvec2",
    "bvec3",
    "bvec4",
    "case",
    "cast",
    "centroid",
    "class",
    "coherent",
    "common",
    "const",
    "continue",
    "default",
    "discard",
    "dmat2",
    "dmat2x2",
    "dmat2x3",
    "dmat2x4",
    "dmat3",
    "dmat3x2",
    "dmat3x3",
    "dmat3x4",
    "dmat4",
    "dmat4x2",
    "dmat4x3",
    "dmat4x4",
    "do",
    "double",
    "dvec2",
    "dvec3",
    "dvec4",
    "else",
    "enum",
    "extern",
    "external",
    "false",
    "filter",
    "fixed",
    "flat",
    "float",
    "for",
    "fvec2",
    "fvec3",
    "fvec4",
    "goto",
    "half",
    "highp",
    "hvec2",
    "hvec3",
    "hvec4",
    "if",
    "iimage1D",
    "iimage2D",
    "iimage3D",
    "image1D",
    "image2D",
    "image3D",
    "in",
    "inline",
    "inout",
    "input",
    "int",
    "interface",
    "invariant",
    "isampler1D",
    "isampler2D",
    "isampler3D",
    "ivec2",
    "ivec3",
    "ivec4",
    "layout",
    "location",
    "locationScale",
    "long",
    "lowp",
    "main",
    "mat2",
    "mat2x2",
    "mat2x3",
    "mat2x4",
    "mat3",
    "mat3x2",
    "mat3x3",
    "mat3x4",
    "mat4",
    "mat4x2",
    "mat4x3",
    "mat4x4",
    "mediump",
    "namespace",
    "noinline",
    "noperspective",
    "out",
    "output",
    "packed",
    "partition",
    "patch",
    "precise",
    "precision",
    "public",
    "readonly",
    "resource",
    "restrict",
    "return",
    "sample",
    "sampler1D",
    "sampler1DShadow",
    "sampler2D",
    "sampler2DRect",
    "sampler2DRectShadow",
    "sampler2DShadow",
    "sampler3D",
    "sampler3DRect",
    "samplerCube",
    "shared",
    "short",
    "sizeof",
    "smooth",
    "static",
    "struct",
    "subroutine",
    "superp",
    "switch",
    "template",
    "this",
    "true",
    "typedef",
    "uimage1D",
    "uimage2D",
    "uimage3D",
    "uint",
    "union",
    "unsigned",
    "usampler1D",
    "usampler2D",
    "usampler3D",
    "using",
    "uvec2",
    "uvec3",
    "uvec4",
    "varying",
    "vec2",
    "vec3",
    "vec4",
    "void",
    "volatile",
    "while",
    "writeonly",
};

// Longer names are refused (no GLSL compiler need take them), so no message
// quotes more of one.
constexpr std::size_t MAX_NAME = 200;

// Plain ASCII ranges, so the locale plays no part and the bytes of a UTF-8 letter such as é are
// refused.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string nameError(std::string_view name) {
  // This has to come first: the identifier test below reads name[0].
  if (name.empty()) return "the array name is empty";
  std::string quoted = gpgpu::quoted(name, MAX_NAME);
  if (!isLetter(name[0]) ||
      !std::all_of(name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c); })) {
    return "the array name " + quoted +
           " is not a GLSL identifier (a letter or _, then letters, digits or _)";
  }
  // A name of 200 characters still passes, one of 201 does not.
  if (name.size() > MAX_NAME) return "the array name " + gpgpu::quoted(name, 40) + " is too long";
  if (name.substr(0, 3) == "gl_") return "the array name " + quoted + " is reserved (gl_ prefix)";
  if (name.find("__") != std::string_view::npos) {
    return "the array name " + quoted + " is reserved (GLSL reserves names with __)";
  }
  // The whole name is compared, case included: input is refused, while input1 and Input pass.
  if (std::find(std::begin(RESERVED), std::end(RESERVED), name) != std::end(RESERVED)) {
    return "the array name " + quoted + " is a reserved GLSL word";
  }
  return "";
}

std::string bodyError(std::string_view body) {
  // The body without its comments, then a search for either output as a whole word.
  std::string code;
  for (std::size_t i = 0; i < body.size(); i++) {
    if (body.substr(i, 2) == "//") {
      // Stops on the line feed, which is then copied like any other character, so the words of two
      // lines never join. Without a line feed the comment runs to the end of the body.
      i = body.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (body.substr(i, 2) == "/*") {
      // The search starts past the opening pair, so that its star cannot also serve as the closing
      // one. The comment leaves one blank behind, which keeps the words on either side of it
      // apart.
      i = body.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      // Steps onto the closing slash; the loop's own increment passes it.
      i++;
      code += ' ';
      continue;
    }
    code += body[i];
  }
  for (std::string_view output : {"gl_FragColor", "gl_FragData"}) {
    for (std::size_t at = code.find(output); at != std::string::npos;
         at = code.find(output, at + 1)) {
      // A letter, digit or _ on either side makes it part of a longer name: my_gl_FragColor does
      // not count, gl_FragData[0] does.
      bool before = at > 0 && (isLetter(code[at - 1]) || isDigit(code[at - 1]));
      std::size_t end = at + output.size();
      bool after = end < code.size() && (isLetter(code[end]) || isDigit(code[end]));
      if (!before && !after) return "";
    }
  }
  // This looks at the body as given, not at the stripped copy, so a body of comments alone gets
  // the second message.
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos
             ? "the kernel body is empty"
             : "the kernel body never writes gl_FragColor (outside comments), so the result "
               "would be leftover memory";
}
