#include "rules/dialect.h"

#include <cstdlib>

#include "rules/error.h"
#include "rules/lexer.h"
#include "rules/name_table.h"
#include "rules/text.h"

// The dialects' text: names, version lines and the mapping of a kernel's
// GLSL 1.10 into the newer dialects. No GL call: the rules that check a
// kernel's text use these with no GL library behind them.

namespace gpgpu {
namespace {

constexpr NameTable<GlApi, 3> APIS{
    "a GL API", {{{GlApi::COMPAT, "compat"}, {GlApi::CORE, "core"}, {GlApi::GLES, "gles"}}}};

}  // namespace

const char* glApiName(GlApi api) { return APIS.nameOf(api); }
std::vector<std::string> glApiNames() { return APIS.names(); }
GlApi glApiNamed(const std::string& name) { return APIS.named(name); }

GlApi glApiFromEnvironment() {
  const char* chosen = std::getenv("GPGPU_GL_API");
  if (!chosen || !*chosen) return GlApi::COMPAT;
  GlApi api = GlApi::COMPAT;
  if (APIS.find(chosen, api)) return api;
  throw Error(ErrorKind::MISUSE, APIS.refusal("GPGPU_GL_API=" + quoted(chosen, 40)));
}

const char* glApiTitle(GlApi api) {
  return api == GlApi::COMPAT ? "OpenGL (compatibility profile)"
         : api == GlApi::CORE ? "OpenGL 3.3 core profile"
                              : "OpenGL ES 3";
}

namespace {
// The versions a compatibility-profile kernel may name, as GLSL numbers them.
constexpr int GLSL_VERSIONS[] = {110, 130, 140, 150, 330, 400, 410, 420, 430, 440, 450, 460};

std::string versionText(int version) {
  return std::to_string(version / 100) + "." + std::to_string(version / 10 % 10) +
         std::to_string(version % 10);
}

// "4.50", "OpenGL ES GLSL ES 3.20", "1.30 NVIDIA..." as a number: 450, 320,
// 130; 0 when the text holds none.
int versionNumber(const std::string& text) {
  for (std::size_t i = 0; i + 3 < text.size(); i++) {
    const auto digit = [&](std::size_t k) { return text[k] >= '0' && text[k] <= '9'; };
    if (digit(i) && text[i + 1] == '.' && digit(i + 2) && digit(i + 3) &&
        (i == 0 || !digit(i - 1))) {
      return (text[i] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
    }
  }
  return 0;
}
}  // namespace

std::vector<std::string> glslOptions() {
  std::vector<std::string> names;
  for (int version : GLSL_VERSIONS) names.push_back(versionText(version));
  names.push_back("newest");
  return names;
}

int glslChosen(const std::string& option, GlApi api, const std::string& offered) {
  if (option.empty()) return 0;
  const std::string asked =
      "the kernel asks for " +
      (option == "newest" ? std::string("the newest GLSL") : "GLSL " + quoted(option, 40));
  if (api != GlApi::COMPAT) {
    throw Error(ErrorKind::MISUSE, asked +
                                       "; a kernel's GLSL is chosen on the compatibility "
                                       "profile only, and " +
                                       glApiTitle(api) + " kernels are " + dialectTitle(api));
  }
  const int have = versionNumber(offered);
  int version = 0;
  if (option == "newest") {
    version = have;
  } else {
    for (int v : GLSL_VERSIONS) {
      if (versionText(v) == option) version = v;
    }
    if (!version) {
      std::string names;
      for (const std::string& name : glslOptions()) {
        names += (names.empty() ? "" : name == "newest" ? " or " : ", ") + name;
      }
      throw Error(
          ErrorKind::MISUSE,
          quoted(option, 40) + " is not a GLSL version a kernel may ask for: give " + names);
    }
  }
  if (version > have || version < 110) {
    throw Error(ErrorKind::MISSING_FEATURE,
                "the kernel asks for " +
                    (option == "newest" ? std::string("the newest GLSL") : "GLSL " + option) +
                    ", and this " + glApiTitle(api) + " offers GLSL " +
                    (have ? versionText(have) : "of no version it names") +
                    " (GL_SHADING_LANGUAGE_VERSION)");
  }
  // Before 1.30 a kernel is GLSL 1.10's text, as with no option.
  return version < 130 ? 0 : version;
}

bool newerDialect(GlApi api, int glsl) { return api != GlApi::COMPAT || glsl >= 130; }

std::string dialectTitle(GlApi api, int glsl) {
  if (api == GlApi::GLES) return "GLSL ES 3.00";
  if (api == GlApi::CORE) return "GLSL 3.30";
  return "GLSL " + versionText(glsl ? glsl : 110);
}

std::string versionLines(GlApi api, bool fragment, int glsl) {
  if (api == GlApi::COMPAT && glsl >= 130) return "#version " + std::to_string(glsl) + "\n";
  if (api == GlApi::CORE) return "#version 330 core\n";
  if (api == GlApi::GLES) {
    // An ES fragment shader's samplers are lowp unless said otherwise, and
    // drivers may then read float textures at half precision.
    return fragment ? "#version 300 es\nprecision highp float;\nprecision highp int;\n"
                      "precision highp sampler2D;\n"
                    : "#version 300 es\n";
  }
  return "";
}

std::string extensionLines(const std::string& text, GlApi api, int glsl) {
  if (newerDialect(api, glsl)) return "";
  // require: a GL without it says so in the build log, before any other line.
  // Words in comments count: an extension enabled for one does no harm.
  std::string lines;
  if (hasIdentifier(text, "texture2DLod", true) || hasIdentifier(text, "texture2DProjLod", true)) {
    lines += "#extension GL_ARB_shader_texture_lod : require\n";
  }
  // GLSL 1.10 has no unsigned integers nor bit operations; the extension
  // gives both (uint, uvecN, the u suffix, & | ^ << >>) on a driver that
  // has it, and a build log naming it on one that has not.
  for (const char* word : UNSIGNED_TYPES) {
    if (hasIdentifier(text, word, true)) {
      lines += "#extension GL_EXT_gpu_shader4 : require\n";
      break;
    }
  }
  return lines;
}

const char* firstLineDirective(GlApi api, int glsl) {
  // GLSL 1.30 and 1.50 count as 1.10 does; the counting changed in 3.30.
  return api != GlApi::COMPAT || glsl >= 330 ? "#line 1\n" : "#line 0\n";
}

std::string translated(const std::string& text, GlApi api, int glsl) {
  if (!newerDialect(api, glsl)) return text;
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t copied = 0;
  // Only identifiers are renamed: a comment, or a number's suffix (1.0f,
  // 0x1F), is never one.
  for (const GlslToken& token : glslTokens(text)) {
    if (token.kind != GlslToken::IDENTIFIER) continue;
    std::string_view word = token.in(text), replacement = word;
    for (const Renamed& renamed : RENAMED_IDENTIFIERS) {
      if (word == renamed.old) replacement = renamed.now;
    }
    if (replacement.data() == word.data()) continue;
    out.append(text, copied, token.begin - copied);
    out.append(replacement);
    copied = token.end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace gpgpu
