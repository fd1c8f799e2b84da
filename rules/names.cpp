/*
 * Judges a kernel's names and body text and words the sentence that refuses them. nameProblem,
 * bodyProblem and fragColorProblem return that sentence, or an empty text when they find nothing
 * to refuse. checkKernelNames throws Error (MISUSE) instead, and puts every name through
 * nameProblem before it compares the names with the uniforms and outputs derived from them. The
 * body checks look for words in the text rather than parse GLSL, so they refuse what is plain to
 * see and let the rest pass. Nothing is kept between calls.
 */
#include "rules/names.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "rules/dialect.h"
#include "rules/error.h"
#include "rules/lexer.h"
#include "rules/loops.h"
#include "rules/reserved_names.h"
#include "rules/text.h"

namespace gpgpu {
namespace {

// Longer names are refused (no GLSL compiler need take them), so no message
// quotes more of one.
constexpr std::size_t MAX_NAME = 200;

// Plain ASCII ranges rather than isalpha, whose answer depends on the locale and which is
// undefined for a negative char.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void misuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

}  // namespace

// The first rule that fails decides the sentence, so the order matters: the empty test must come
// before name[0] is read. `what` is the role put into the message, as in "the input name".
std::string nameProblem(std::string_view name, std::string_view what) {
  std::string named = "the " + std::string(what) + " name";
  if (name.empty()) return named + " is empty";
  std::string shown = quoted(name, MAX_NAME);
  if (!isLetter(name[0]) ||
      !std::all_of(name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c); })) {
    return named + " " + shown +
           " is not a GLSL identifier (a letter or _, then letters, digits or _)";
  }
  // Quotes 40 characters here, since the full name is over the limit.
  if (name.size() > MAX_NAME) return named + " " + quoted(name, 40) + " is too long";
  if (name.substr(0, 3) == "gl_") return named + " " + shown + " is reserved (gl_ prefix)";
  if (name.find("__") != std::string_view::npos) {
    return named + " " + shown + " is reserved (GLSL reserves names with __)";
  }
  for (const auto& [builtIn, meaning] : BUILT_IN) {
    if (name == builtIn) {
      return named + " " + shown + " is the kernel's own: " + std::string(meaning);
    }
  }
  if (std::find(std::begin(RESERVED), std::end(RESERVED), name) != std::end(RESERVED)) {
    return named + " " + shown + " is a reserved GLSL word";
  }
  // What the newer dialects call a GLSL 1.10 name (texture for texture2D).
  for (const Renamed& renamed : RENAMED_IDENTIFIERS) {
    if (name == renamed.now) {
      return named + " " + shown + " is the kernel's own: the newer dialects' name of " +
             std::string(renamed.old);
    }
  }
  bool renamed = std::any_of(std::begin(RENAMED_IDENTIFIERS), std::end(RENAMED_IDENTIFIERS),
                             [&](const Renamed& r) { return name == r.old; });
  if (renamed || std::find(std::begin(TEXTURE_FUNCTIONS), std::end(TEXTURE_FUNCTIONS), name) !=
                     std::end(TEXTURE_FUNCTIONS)) {
    return named + " " + shown + " is a GLSL texture function";
  }
  return "";
}

namespace {
std::string article(std::string_view role) { return role == "parameter" ? "a " : "an "; }
}  // namespace

// Two passes: the first fills `seen` with every name, the second looks up derived names in it, so
// a clash is found whichever of the two was given first.
void checkKernelNames(const std::vector<std::string>& inputs,
                      const std::vector<Parameter>& parameters,
                      const std::vector<std::string>& outputs, bool stateOutputs) {
  // Each name with its role, in the order given: inputs, parameters, outputs.
  std::vector<std::pair<std::string, const char*>> names;
  for (const std::string& name : inputs) names.emplace_back(name, "input");
  for (const Parameter& p : parameters) names.emplace_back(p.name, "parameter");
  for (const std::string& name : outputs) names.emplace_back(name, "output");
  std::map<std::string, const char*> seen;
  std::set<std::string> states;  // outputs named as their inputs
  for (const auto& [name, role] : names) {
    std::string problem = nameProblem(name, role);
    if (!problem.empty()) misuse(problem);
    // emplace leaves an existing entry alone, so `at->second` is the role the name was first given
    // in.
    auto [at, fresh] = seen.emplace(name, role);
    bool output = std::string_view(role) == "output";
    // A state output leaves its name in `seen` as "input", so a second output of that name would
    // pass as another state output; `states` catches it.
    if (!fresh && output && states.count(name)) {
      misuse("the name " + quoted(name, MAX_NAME) + " is given twice (as two outputs)");
    }
    // With stateOutputs, an output may share its name with an input, but not with a parameter or
    // another output.
    if (!fresh && output && stateOutputs && std::string_view(at->second) == "input") {
      states.insert(name);
      continue;
    }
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
    // Parameters get no scale uniform. For an input "img", a parameter "imgScale" is refused, as
    // would be an input or output of that name.
    if (std::string_view(role) == "parameter") continue;
    auto scale = seen.find(name + "Scale");
    if (scale != seen.end()) {
      misuse("the " + std::string(scale->second) + " name " + quoted(name + "Scale", MAX_NAME) +
             " clashes with the scale uniform of the " + role + " " + quoted(name, MAX_NAME));
    }
  }
  // An input "out_sum" beside an output "sum" is refused here.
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

// The literal index of gl_FragData at `at` (decimal, octal or hex, as GLSL
// writes them), or -1 when the index is anything else.
long long literalIndex(const std::string& code, std::size_t at) {
  std::size_t i = code.find_first_not_of(" \t\r\n", at + std::string_view("gl_FragData").size());
  if (i == std::string::npos || code[i] != '[') return -1;
  i = code.find_first_not_of(" \t\r\n", i + 1);
  if (i == std::string::npos || !isDigit(code[i])) return -1;
  std::size_t end = i;
  while (end < code.size() && (isLetter(code[end]) || isDigit(code[end]))) end++;
  // `end` still marks the whole literal for the bracket test below, however much is cut here. A
  // value too large for long long comes back from strtoll as the largest one, so it still counts
  // as past the outputs.
  std::string literal = code.substr(i, std::min<std::size_t>(end - i, 20));
  char* stop = nullptr;
  // Base 0 reads the prefix as GLSL does: 010 is 8 and 0x10 is 16. In 08 the parse stops at the 8,
  // so the index counts as not literal.
  long long index = std::strtoll(literal.c_str(), &stop, 0);
  if (*stop && (*stop != 'u' && *stop != 'U')) return -1;  // 1u is GLSL's unsigned 1
  std::size_t next = code.find_first_not_of(" \t\r\n", end);
  // The bracket must close right after the literal: [1 + 1] gives -1 and is not judged.
  return next != std::string::npos && code[next] == ']' ? index : -1;
}

}  // namespace

std::string bodyProblem(std::string_view body, std::string_view prelude, std::size_t outputs,
                        const std::vector<std::string>& outputNames) {
  std::string code = withoutComments(body);
  // Zero outputs count as one, so gl_FragData[0] is accepted and gl_FragData[1] refused.
  std::size_t count = std::max<std::size_t>(outputs, 1);
  for (std::size_t at : wordsAt(code, "gl_FragData")) {
    long long index = literalIndex(code, at);
    // The sign is tested before the cast, which would turn -1 into a huge index and refuse
    // gl_FragData[i].
    if (index >= 0 && std::size_t(index) >= count) {
      return "the kernel body writes gl_FragData[" + std::to_string(index) + "], past its " +
             std::to_string(count) + (count == 1 ? " output" : " outputs");
    }
  }
  // Tests the body with its comments still in, so one that holds nothing but comments goes on to
  // the checks below.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return "the kernel body is empty";
  }
  // The newer dialect's outputs count too: a body may write them on purpose.
  std::vector<std::string> writes = {"gl_FragColor", "gl_FragData"};
  for (const std::string& name : outputNames) writes.push_back("out_" + name);
  // The prelude joins in because its functions may hold the loop or the write; the newline keeps
  // the last word of one from running into the first of the other.
  std::string all = code + "\n" + withoutComments(prelude);
  std::string loop = unboundedLoop(all);
  if (!loop.empty()) return loop;
  for (const std::string& word : writes) {
    // Any mention of the word outside comments is enough, even a read.
    if (!wordsAt(all, word).empty()) return "";
  }
  return "the kernel body never writes gl_FragColor (outside comments), so every texel of the "
         "result would be 0";
}

// bodyProblem accepts gl_FragColor whatever the number of outputs; this check refuses it once
// there are two or more names.
std::string fragColorProblem(std::string_view body, std::string_view prelude,
                             const std::vector<std::string>& outputNames) {
  if (outputNames.size() < 2) return "";
  std::string code = withoutComments(body) + "\n" + withoutComments(prelude);
  if (wordsAt(code, "gl_FragColor").empty()) return "";
  std::string names;
  for (std::size_t i = 0; i < outputNames.size(); i++) {
    // Three outputs a, b and c read "out_a, out_b and out_c".
    if (i > 0) names += i + 1 == outputNames.size() ? " and " : ", ";
    names += "out_" + outputNames[i];
  }
  return "the kernel has " + std::to_string(outputNames.size()) +
         " outputs and writes gl_FragColor, which stands for a single output: write each "
         "output as " +
         names + " (or gl_FragData[i] for output i)";
}

}  // namespace gpgpu
