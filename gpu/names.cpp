/*
 * Checks a kernel's names and its GLSL text by scanning strings, without parsing the language, and
 * words the first trouble found for the user. nameProblem, bodyProblem and fragColorProblem hand
 * back that message, an empty string meaning that nothing was found, while checkKernelNames runs
 * nameProblem on each name and throws. The body checks strip comments first and then look for
 * whole words, so neither commented-out code nor a longer identifier counts as a match. Nothing is
 * kept between calls; the only shared data are the constant tables of refused names.
 */
#include "gpu/names.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include "glsl/error.h"
#include "glsl/text.h"

namespace gpgpu {
namespace {

// Keywords and reserved words of GLSL (through 4.x and ES 3, so that no
// version's compiler refuses the name), the built-in type names, and the
// names the kernel's own frame declares.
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

// The toolkit's own declarations, with what each one is.
constexpr std::pair<std::string_view, std::string_view> BUILT_IN[] = {
    {"location", "the texel's coordinate for sampling the kernel's arrays"},
    {"locationScale", "the output's size, for a prelude that declares it"},
    {"passNumber", "the number of the pass"},
    {"wholeTexel", "the texel's place in the whole array"},
    {"wholeSize", "the whole array's size in texels"},
    {"wholeOffset", "the output's first texel in the whole array"},
    {"gpgpuFragData", "the outputs of the newer GLSL dialects"},
    {"gpgpuBody", "the function the kernel body is wrapped in"},
    {"gpgpuHalf", "which of the outputs are float16"},
    {"gpgpuHalfRound", "the rounding of float16 outputs"},
    {"texture", "the newer dialects' name of texture2D"},
    {"textureLod", "the newer dialects' name of texture2DLod"},
    {"textureProj", "the newer dialects' name of texture2DProj"},
    {"textureProjLod", "the newer dialects' name of texture2DProjLod"},
};

// Longer names are refused (no GLSL compiler need take them), so no message
// quotes more of one.
constexpr std::size_t MAX_NAME = 200;

// Plain ASCII ranges, with _ counted as a letter. No locale is involved, and the bytes of a UTF-8
// letter such as é match neither this nor isDigit, so such names are refused.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void misuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

}  // namespace

// Returns the message for the first rule that name breaks, or an empty string when it may be used.
// The argument what is only wording: "input" makes the message begin "the input name".
std::string nameProblem(std::string_view name, std::string_view what) {
  std::string named = "the " + std::string(what) + " name";
  // Has to come first, since the identifier test below reads name[0].
  if (name.empty()) return named + " is empty";
  std::string shown = quoted(name, MAX_NAME);
  if (!isLetter(name[0]) ||
      !std::all_of(name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c); })) {
    return named + " " + shown +
           " is not a GLSL identifier (a letter or _, then letters, digits or _)";
  }
  // A name of 200 characters passes and one of 201 does not. The message asks for 40 characters of
  // it, enough to recognise the name.
  if (name.size() > MAX_NAME) return named + " " + quoted(name, 40) + " is too long";
  if (name.substr(0, 3) == "gl_") return named + " " + shown + " is reserved (gl_ prefix)";
  // Refused anywhere in the name, not just at the front: a__b fails as well as __a.
  if (name.find("__") != std::string_view::npos) {
    return named + " " + shown + " is reserved (GLSL reserves names with __)";
  }
  // Looked up before the reserved words so that the user learns what the clashing name stands for.
  for (const auto& [builtIn, meaning] : BUILT_IN) {
    if (name == builtIn) {
      return named + " " + shown + " is the kernel's own: " + std::string(meaning);
    }
  }
  // A linear search, so the table need not stay sorted when words are added.
  if (std::find(std::begin(RESERVED), std::end(RESERVED), name) != std::end(RESERVED)) {
    return named + " " + shown + " is a reserved GLSL word";
  }
  return "";
}

namespace {
// Covers just the roles used below: "a parameter", but "an input" and "an output".
std::string article(std::string_view role) { return role == "parameter" ? "a " : "an "; }
}  // namespace

// Throws on the first bad, repeated or clashing name and returns quietly otherwise. The clash
// checks come after the first loop because they need every name in seen: an input img may clash
// with a parameter imgScale that is listed later.
void checkKernelNames(const std::vector<std::string>& inputs,
                      const std::vector<Parameter>& parameters,
                      const std::vector<std::string>& outputs) {
  // Each name with its role, in the order given: inputs, parameters, outputs.
  std::vector<std::pair<std::string, const char*>> names;
  for (const std::string& name : inputs) names.emplace_back(name, "input");
  for (const Parameter& p : parameters) names.emplace_back(p.name, "parameter");
  for (const std::string& name : outputs) names.emplace_back(name, "output");
  std::map<std::string, const char*> seen;
  for (const auto& [name, role] : names) {
    std::string problem = nameProblem(name, role);
    if (!problem.empty()) misuse(problem);
    // emplace leaves an existing entry alone, so on a repeat at->second is still the role of the
    // earlier use. An input a and a parameter a give "as an input and a parameter"; two inputs
    // give "as two inputs". The roles are compared as string_view, by their text and not by
    // pointer.
    auto [at, fresh] = seen.emplace(name, role);
    if (!fresh) {
      misuse("the name " + quoted(name, MAX_NAME) + " is given twice (as " +
             (std::string_view(at->second) == role
                  ? std::string("two ") + role + "s"
                  : article(at->second) + at->second + " and " + article(role) + role) +
             ")");
    }
  }
  // Arrays declare NAMEScale; named outputs out_NAME.
  for (const auto& [name, role] : names) {
    // Parameters get no scale uniform, so a parameter a beside a parameter aScale is fine.
    if (std::string_view(role) == "parameter") continue;
    auto scale = seen.find(name + "Scale");
    if (scale != seen.end()) {
      misuse("the " + std::string(scale->second) + " name " + quoted(name + "Scale", MAX_NAME) +
             " clashes with the scale uniform of the " + role + " " + quoted(name, MAX_NAME));
    }
  }
  // An output a is written as out_a, so that name must not be taken by an input, a parameter or
  // another output.
  for (const std::string& name : outputs) {
    auto macro = seen.find("out_" + name);
    if (macro != seen.end()) {
      misuse("the " + std::string(macro->second) + " name " + quoted("out_" + name, MAX_NAME) +
             " clashes with the output " + quoted(name, MAX_NAME) +
             ", which the body writes by that name");
    }
  }
}

namespace {

// The body with each comment turned into one blank.
std::string withoutComments(std::string_view body) {
  std::string code;
  for (std::size_t i = 0; i < body.size(); i++) {
    if (body.substr(i, 2) == "//") {
      // Jumps to the newline, which is then copied below, so the line break survives and a
      // preprocessor line after the comment still starts its own line.
      i = body.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (body.substr(i, 2) == "/*") {
      i = body.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i++;
      code += ' ';
      continue;
    }
    code += body[i];
  }
  return code;
}

// Where `word` stands as a whole word in `code`, in order.
std::vector<std::size_t> wordsAt(const std::string& code, std::string_view word) {
  std::vector<std::size_t> found;
  for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
    bool before = at > 0 && (isLetter(code[at - 1]) || isDigit(code[at - 1]));
    std::size_t end = at + word.size();
    bool after = end < code.size() && (isLetter(code[end]) || isDigit(code[end]));
    // Since _ and digits belong to a word, "for" is not found in before or for_each, nor out_a in
    // out_ab.
    if (!before && !after) found.push_back(at);
  }
  return found;
}

// The literal index of gl_FragData at `at` (decimal, octal or hex, as GLSL
// writes them), or -1 when the index is anything else.
long long literalIndex(const std::string& code, std::size_t at) {
  // White space is allowed between the tokens, so gl_FragData [ 1 ] is read like gl_FragData[1].
  std::size_t i = code.find_first_not_of(" \t\r\n", at + std::string_view("gl_FragData").size());
  if (i == std::string::npos || code[i] != '[') return -1;
  i = code.find_first_not_of(" \t\r\n", i + 1);
  if (i == std::string::npos || !isDigit(code[i])) return -1;
  std::size_t end = i;
  while (end < code.size() && (isLetter(code[end]) || isDigit(code[end]))) end++;
  std::string literal = code.substr(i, std::min<std::size_t>(end - i, 20));
  char* stop = nullptr;
  // Base 0 picks the radix from the prefix: 010 is 8 and 0x10 is 16. A value too large saturates
  // at LLONG_MAX, so it still counts as past the outputs.
  long long index = std::strtoll(literal.c_str(), &stop, 0);
  if (*stop && (*stop != 'u' && *stop != 'U')) return -1;  // 1u is GLSL's unsigned 1
  // The bracket must close right after the number. In gl_FragData[1 + i] a plus sign follows, so
  // the index is unknown and -1 comes back.
  std::size_t next = code.find_first_not_of(" \t\r\n", end);
  return next != std::string::npos && code[next] == ']' ? index : -1;
}

// The text of the parenthesised group that starts at `open` ('('), without
// its parentheses, or npos-terminated garbage when it never closes.
std::string group(const std::string& code, std::size_t open, std::size_t& close) {
  // Nested parentheses stay in the result: for (f(a); b; c) gives f(a); b; c. If the group never
  // closes, the result is empty and close equals code.size().
  int depth = 0;
  for (close = open; close < code.size(); close++) {
    if (code[close] == '(') depth++;
    if (code[close] == ')' && --depth == 0) return code.substr(open + 1, close - open - 1);
  }
  return "";
}

std::string trimmed(std::string text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool alwaysTrue(std::string condition) {
  condition = trimmed(condition);
  // Peels one pair at a time, so ((true)) becomes true. A condition like (a) || (b) is peeled to
  // nonsense, which does no harm because it matches none of the constants below.
  while (condition.size() >= 2 && condition.front() == '(' && condition.back() == ')') {
    condition = trimmed(condition.substr(1, condition.size() - 2));
  }
  return condition.empty() || condition == "true" || condition == "1";
}

// A loop whose condition is empty or always true: a pass cannot be stopped
// once it runs, and drivers that cut such loops short leave whatever was in
// the registers, so the result would be garbage rather than an error.
std::string unboundedLoop(const std::string& code) {
  for (const char* word : {"for", "while"}) {
    for (std::size_t at : wordsAt(code, word)) {
      // The while of a do loop is found here too and judged by the same rule.
      std::size_t open = code.find_first_not_of(" \t\r\n", at + std::strlen(word));
      if (open == std::string::npos || code[open] != '(') continue;
      std::size_t close = 0;
      std::string inside = group(code, open, close);
      std::string condition = inside;
      if (word == std::string_view("for")) {
        std::size_t first = inside.find(';');
        // A missing first semicolon is passed on as npos; adding 1 to it would wrap to 0 and
        // search from the start again.
        std::size_t second = first == std::string::npos ? first : inside.find(';', first + 1);
        if (second == std::string::npos) continue;
        condition = inside.substr(first + 1, second - first - 1);
      }
      if (alwaysTrue(condition)) {
        return std::string("the kernel has a ") + word + " loop whose condition is " +
               (trimmed(condition).empty() ? "empty" : "always true") +
               ", which never ends: a pass cannot be stopped, and GL gives no result for it; "
               "bound the loop, as in for (int i = 0; i < N; i++)";
      }
    }
  }
  return "";
}

}  // namespace

std::string bodyProblem(std::string_view body, std::string_view prelude, std::size_t outputs,
                        const std::vector<std::string>& outputNames) {
  std::string code = withoutComments(body);
  // A count of zero is treated as one output, so gl_FragData[0] is accepted then.
  std::size_t count = std::max<std::size_t>(outputs, 1);
  for (std::size_t at : wordsAt(code, "gl_FragData")) {
    long long index = literalIndex(code, at);
    // The sign test must precede the cast, as -1 for an unknown index would turn into a huge
    // number and be refused. With two outputs, index 1 passes and index 2 is reported.
    if (index >= 0 && std::size_t(index) >= count) {
      return "the kernel body writes gl_FragData[" + std::to_string(index) + "], past its " +
             std::to_string(count) + (count == 1 ? " output" : " outputs");
    }
  }
  // Tests the raw body, so one holding only comments passes here and goes on to the checks below.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return "the kernel body is empty";
  }
  // The newer dialect's outputs count too: a body may write them on purpose.
  std::vector<std::string> writes = {"gl_FragColor", "gl_FragData"};
  for (const std::string& name : outputNames) writes.push_back("out_" + name);
  // The prelude is searched too, because its functions or macros may do the writing. The newline
  // keeps the body's last word from joining the prelude's first.
  std::string all = code + "\n" + withoutComments(prelude);
  std::string loop = unboundedLoop(all);
  if (!loop.empty()) return loop;
  for (const std::string& word : writes) {
    // One mention of one output is enough; whether it is really assigned is not examined.
    if (!wordsAt(all, word).empty()) return "";
  }
  return "the kernel body never writes gl_FragColor (outside comments), so every texel of the "
         "result would be 0";
}

std::string fragColorProblem(std::string_view body, std::string_view prelude,
                             const std::vector<std::string>& outputNames) {
  // With no named outputs or just one, gl_FragColor is unambiguous.
  if (outputNames.size() < 2) return "";
  std::string code = withoutComments(body) + "\n" + withoutComments(prelude);
  if (wordsAt(code, "gl_FragColor").empty()) return "";
  std::string names;
  for (std::size_t i = 0; i < outputNames.size(); i++) {
    // Joins the names as a sentence would: out_a, out_b and out_c.
    if (i > 0) names += i + 1 == outputNames.size() ? " and " : ", ";
    names += "out_" + outputNames[i];
  }
  return "the kernel has " + std::to_string(outputNames.size()) +
         " outputs and writes gl_FragColor, which stands for a single output: write each "
         "output as " +
         names + " (or gl_FragData[i] for output i)";
}

}  // namespace gpgpu
