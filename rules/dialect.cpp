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

std::string versionLines(GlApi api, bool fragment) {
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

std::string extensionLines(const std::string& text, GlApi api) {
  if (api != GlApi::COMPAT) return "";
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

const char* firstLineDirective(GlApi api) {
  return api == GlApi::COMPAT ? "#line 0\n" : "#line 1\n";
}

std::string translated(const std::string& text, GlApi api) {
  if (api == GlApi::COMPAT) return text;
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
