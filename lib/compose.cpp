#include "lib/compose.h"

#include <algorithm>
#include <utility>

#include "gl/entry.h"
#include "rules/dialect.h"
#include "rules/lexer.h"
#include "rules/text.h"

#define VARYING_LINE "varying vec2 location;/* onscreen location */\n"

const char* const VERTEX_SOURCE =
    VARYING_LINE " void main(void) { location=vec2(gl_MultiTexCoord0); gl_Position=gl_Vertex; }\n";

namespace gpgpu {
namespace {

const char* const MAIN_OPEN = "\nvoid main(void) {\n";

// leaves the conversion to the driver, and Mesa's truncates toward zero and
// saturates at 65504, which makes iterated float16 state decay; so the value
// is first rounded here to the float16 it should be, which any conversion
// then stores exactly. GLSL 1.10 has no bit operations, so the rounding is
// arithmetic with powers of two written out (exp2 need not be exact): q is
// the value scaled by a power of two so that the half's last place is 1
// (t, its magnitude, lands in [1024, 2048) by halving steps; subnormal
// halves share the last place of 2^-14), rounded to an integer there, and
// scaled back by u. Every step is exact in float32 whether or not the
// compiler fuses a multiply and an add, and none of it is an identity an
// optimiser may fold away. A value that rounds to a zero is left as it is:
// every conversion stores it as the zero of its sign, which arithmetic
// could lose. NaN fails every comparison and stays NaN through the rest.
const char* const HALF_ROUNDING =
    "float gpgpuHalfRound(float a) {\n"
    " float m = abs(a);\n"
    " float t = max(m, 6.103515625e-5) * 0.03125, q = a * 0.03125, u = 32.0;\n"
    " bool b = t < 0.03125;\n"
    " t *= b ? 65536.0 : 1.0; q *= b ? 65536.0 : 1.0; u *= b ? 1.52587890625e-5 : 1.0;\n"
    " b = t < 8.0;\n"
    " t *= b ? 256.0 : 1.0; q *= b ? 256.0 : 1.0; u *= b ? 0.00390625 : 1.0;\n"
    " b = t < 128.0;\n"
    " t *= b ? 16.0 : 1.0; q *= b ? 16.0 : 1.0; u *= b ? 0.0625 : 1.0;\n"
    " b = t < 512.0;\n"
    " t *= b ? 4.0 : 1.0; q *= b ? 4.0 : 1.0; u *= b ? 0.25 : 1.0;\n"
    " b = t < 1024.0;\n"
    " q *= b ? 2.0 : 1.0; u *= b ? 0.5 : 1.0;\n"
    // Half up, then a tie that went up to an odd integer back down: q is
    // such a tie exactly when it is 0.5 past an even integer.
    " float r = floor(q + 0.5);\n"
    " r -= q - 2.0 * floor(q * 0.5) == 0.5 ? 1.0 : 0.0;\n"
    " return m >= 65520.0 ? a * 1.0e38 : m <= 2.98023223876953125e-8 ? a : r * u;\n"
    "}\n"
    "vec4 gpgpuHalfRound(vec4 v) {\n"
    " return vec4(gpgpuHalfRound(v.x), gpgpuHalfRound(v.y), gpgpuHalfRound(v.z), "
    "gpgpuHalfRound(v.w));\n"
    "}\n";

// The `n`th line of `text`, 1 first; empty past its end.
std::string lineOf(const std::string& text, int n) {
  std::size_t begin = 0;
  for (int i = 1; i < n && begin != std::string::npos; i++) {
    begin = text.find('\n', begin);
    if (begin != std::string::npos) begin++;
  }
  if (begin == std::string::npos || n < 1) return "";
  return text.substr(begin, text.find('\n', begin) - begin);
}

// The name a log's line calls undeclared: Mesa's "`x' undeclared", the
// "'x' : undeclared identifier" of others; empty for any other line.
std::string undeclaredName(const std::string& logLine) {
  std::size_t at = logLine.find("undeclared");
  if (at == std::string::npos) return "";
  std::size_t close = logLine.rfind('\'', at);
  if (close == std::string::npos || close == 0) return "";
  std::size_t open = logLine.find_last_of("`'", close - 1);
  if (open == std::string::npos) return "";
  return logLine.substr(open + 1, close - open - 1);
}

// What a build error's words leave out, for the mistakes a kernel's author
// makes most: a name the kernel does not declare (a misspelt input), and
// an integer literal in a float expression where the dialect turns no int
// into a float (GLSL 1.10, GLSL ES). Empty for any other error.
std::string buildHint(const std::string& logLine, const std::string& text, int line,
                      const Composition& c) {
  const std::string name = undeclaredName(logLine);
  if (!name.empty() && c.parameters) {
    auto quotedAll = [](const std::vector<std::string>& names) {
      std::vector<std::string> shown;
      for (const std::string& n : names) shown.push_back(quoted(n, 200));
      return wordList(shown);
    };
    std::vector<std::string> parameters;
    for (const Parameter& p : *c.parameters) parameters.push_back(p.name);
    auto some = [&](const std::vector<std::string>& names, const char* one, const char* many) {
      return names.empty()
                 ? std::string("no ") + many
                 : std::string("the ") + (names.size() == 1 ? one : many) + " " + quotedAll(names);
    };
    return "the kernel declares " + some(c.names, "input", "inputs") + " and " +
           some(parameters, "parameter", "parameters");
  }
  const bool noConversion =
      c.api == GlApi::GLES || (c.api == GlApi::COMPAT && (c.glsl == 0 || c.glsl < 120));
  const bool conversion = logLine.find("implicitly convert") != std::string::npos ||
                          logLine.find("cannot convert") != std::string::npos ||
                          logLine.find("wrong operand types") != std::string::npos;
  if (noConversion && conversion) {
    const std::string code = lineOf(text, line);
    for (const GlslToken& token : glslTokens(code)) {
      std::string_view number = token.in(code);
      if (token.kind != GlslToken::NUMBER ||
          number.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
      const std::string digits(number);
      return dialectTitle(c.api, c.glsl) + " turns no int into a float: write an integer " +
             "literal in a float expression with a point (" + digits + ".0, not " + digits + ")";
    }
  }
  return "";
}

bool builds(const GlEntries& gl, const std::string& text) {
  try {
    gl.deleteShader(compileShader(gl, GL_FRAGMENT_SHADER_ARB, text.c_str()));
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

std::string compose(const Composition& c) {
  const bool modern = newerDialect(c.api, c.glsl);
  // The newer dialects write every output to one array, declared here; GLSL
  // before 3.30 places it with no layout, at location 0 as its only output.
  const std::size_t slots = std::max<std::size_t>(1, c.outputs->size());
  const std::string data = modern ? FRAG_DATA : "gl_FragData";
  const bool layout = c.api != GlApi::COMPAT || c.glsl >= 330;
  std::string text = modern ? versionLines(c.api, true, c.glsl) + "in vec2 location;\n" +
                                  (layout ? "layout(location = 0) " : "") + "out vec4 " + data +
                                  "[" + std::to_string(slots) + "];\n"
                            : extensionLines(c.prelude + c.body, c.api) + VARYING_LINE;
  // Before the arrays and parameters, whose names would hide the builtins it
  // calls (an input named max) in the newer dialects. Whether each output
  // is float16 is set at each draw (Kernel::draw).
  const bool roundHalf = c.parameters && c.roundHalf;
  if (roundHalf) {
    text += std::string("uniform bool ") + HALF_OUTPUTS + "[" + std::to_string(slots) + "];\n" +
            HALF_ROUNDING;
  }
  text += uniformDeclarations(c.names);
  if (c.parameters) {
    // A state kernel's output named as its input is declared as that input.
    std::vector<std::string> ownOutputs;
    for (const std::string& name : *c.outputs) {
      if (std::find(c.names.begin(), c.names.end(), name) == c.names.end()) {
        ownOutputs.push_back(name);
      }
    }
    text += uniformDeclarations(ownOutputs);
    for (const Parameter& p : *c.parameters) {
      text += std::string("uniform ") + typeName(p.type) + " " + p.name + ";\n";
    }
    text += std::string("uniform int ") + PASS_PARAMETER + ";\n";
    text += std::string("uniform vec2 wholeOffset;\nuniform vec2 ") + WHOLE_SIZE + ";\nvec2 " +
            WHOLE_TEXEL + ";\n";
    for (std::size_t i = 0; i < c.outputs->size(); i++) {
      text += "#define out_" + (*c.outputs)[i] + " " + data + "[" + std::to_string(i) + "]\n";
    }
  }
  const char* firstLine = firstLineDirective(c.api, c.glsl);
  if (!c.prelude.empty()) text += firstLine + translated(c.prelude, c.api, c.glsl);
  // The plain frame is main around the body; the toolkit's own frame has the
  // body in a function of its own, so that after a `return;` in it main
  // still rounds the float16 outputs.
  const bool own = c.parameters != nullptr;
  std::string body = firstLine + translated(c.body, c.api, c.glsl);
  // A body whose last line is a // comment would swallow the closing brace.
  if (!c.body.empty() && c.body.back() != '\n') body += "\n";
  if (own) text += "\nvoid gpgpuBody(void) {\n" + body + "}\n";
  text += MAIN_OPEN;
  // The texel's place in the whole array; a periodic chunk's halo wraps.
  if (own) {
    text += std::string(" ") + WHOLE_TEXEL + " = mod(floor(gl_FragCoord.xy) + wholeOffset, " +
            WHOLE_SIZE + ");\n";
  }
  // The outputs main zeroes are the ones it rounds: gl_FragColor (the one
  // output) or each output of gl_FragData.
  std::vector<std::string> written;
  if (modern) {
    for (std::size_t i = 0; c.start != Start::NONE && i < slots; i++) {
      written.push_back(data + "[" + std::to_string(i) + "]");
      text += " " + written.back() + " = vec4(0.0);\n";
    }
  } else {
    if (c.start == Start::COLOR) {
      written.push_back("gl_FragColor");
      text += " gl_FragColor = vec4(0.0);\n";
    }
    for (int i = 0; c.start == Start::DATA && i < c.drawBuffers; i++) {
      text += " gl_FragData[" + std::to_string(i) + "] = vec4(0.0);\n";
      if (std::size_t(i) < slots) written.push_back("gl_FragData[" + std::to_string(i) + "]");
    }
  }
  if (!own) return text + body + "}\n";
  text += " gpgpuBody();\n";
  for (std::size_t i = 0; roundHalf && i < written.size(); i++) {
    text += " " + written[i] + " = " + HALF_OUTPUTS + "[" + std::to_string(i) +
            "] ? gpgpuHalfRound(" + written[i] + ") : " + written[i] + ";\n";
  }
  return text + "}\n";
}

// A build failure of the fragment shader says whose line the log names: the
// generated declarations when they do not build on their own (two arrays of
// one name), then a prelude that does not build under an empty main, and
// otherwise the body.
Error located(const GlEntries& gl, Error error, const Composition& c) {
  std::string empty;
  std::string section = "kernel body";
  const Composition declarations{c.names,     empty, empty, c.parameters, c.outputs,
                                 Start::NONE, 0,     c.api, false,        c.glsl};
  const Composition prelude{c.names,     c.prelude, empty, c.parameters, c.outputs,
                            Start::NONE, 0,         c.api, false,        c.glsl};
  if (!builds(gl, compose(declarations))) {
    section = "generated declarations";
  } else if (!c.prelude.empty() && !builds(gl, compose(prelude))) {
    section = "prelude";
  }
  const std::string first = error.log().substr(0, error.log().find('\n'));
  int line = firstErrorLine(error.log());
  bool atEnd = false;
  std::string hint;
  // The generated declarations' lines are those of the source the error holds.
  if (section != "generated declarations") {
    const std::string& text = section == "prelude" ? c.prelude : c.body;
    const int lines = int(std::count(text.begin(), text.end(), '\n')) +
                      (!text.empty() && text.back() != '\n' ? 1 : 0);
    // A last statement without its `;` is reported on the line after it,
    // which is the toolkit's own.
    if (line > lines && lines > 0) {
      line = lines;
      atEnd = true;
    }
    hint = buildHint(first, text, line, c);
  }
  error.at(section, line, atEnd, hint);
  return error;
}

std::string findNul(const std::string& body, const std::string& prelude) {
  for (const auto& [what, text] :
       {std::pair<const char*, const std::string&>{"body", body}, {"prelude", prelude}}) {
    std::size_t at = text.find('\0');
    if (at != std::string::npos) {
      return std::string("the kernel's ") + what + " holds a NUL byte at offset " +
             std::to_string(at) + "; GL would read the text only up to it";
    }
  }
  return "";
}

// vertex buffer (drawFullQuad), and `location` runs from 0 to 1 over it as
// the texture coordinate does on the compatibility profile.
std::string vertexSource(GlApi api) {
  if (api == GlApi::COMPAT) return VERTEX_SOURCE;
  return versionLines(api, false) +
         "layout(location = 0) in vec2 corner;\nout vec2 location;\n"
         "void main(void) { location = corner * 0.5 + 0.5; gl_Position = vec4(corner, 0.0, 1.0); "
         "}\n";
}

std::string uniformDeclarations(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += "uniform sampler2D " + name + ";\n";
    text += "uniform vec2 " + name + "Scale;\n";
  }
  return text;
}

std::string kernelSource(const std::vector<std::string>& names, const std::string& prelude,
                         const std::string& body) {
  std::vector<std::string> none;
  // It names no context: the text is for the living one's API (COMPAT's
  // while none lives).
  const GlState* living = livingGlOrNull();
  const GlApi api = living ? living->api : GlApi::COMPAT;
  return compose({names, prelude, body, nullptr, &none, Start::COLOR, 0, api});
}

}  // namespace gpgpu
