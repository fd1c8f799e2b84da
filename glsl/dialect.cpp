/*
 * Holds what differs between the GL dialects a shader can be built for: their names, how one is
 * chosen, the opening lines of a shader and the rewriting of its text. The GlApi picked by
 * glApiNamed or glApiFromEnvironment is passed to the functions that make text. versionLines or
 * extensionLines opens a shader, firstLineDirective resets the line count before a user's text,
 * and translated renames its identifiers. Nothing here calls GL.
 */
#include "glsl/dialect.h"

#include <cstdlib>
#include <utility>

#include "glsl/error.h"
#include "glsl/text.h"

namespace gpgpu {
namespace {

constexpr GlApi APIS[] = {GlApi::COMPAT, GlApi::CORE, GlApi::GLES};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `word` stands in `text` as a whole identifier, outside comments
// or not: an extension enabled for a word in a comment does no harm.
bool hasIdentifier(const std::string& text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    // A match inside a longer name does not count: mytexture2DLod fails on the y before it,
    // texture2DLodEXT on the E after it. The search then resumes one character further on.
    bool before = at > 0 && (isLetter(text[at - 1]) || isDigit(text[at - 1]));
    std::size_t end = at + word.size();
    bool after = end < text.size() && (isLetter(text[end]) || isDigit(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

const char* glApiName(GlApi api) {
  return api == GlApi::COMPAT ? "compat" : api == GlApi::CORE ? "core" : "gles";
}

std::vector<std::string> glApiNames() {
  std::vector<std::string> names;
  for (GlApi api : APIS) names.push_back(glApiName(api));
  return names;
}

GlApi glApiNamed(const std::string& name) {
  for (GlApi api : APIS) {
    if (name == glApiName(api)) return api;
  }
  throw Error(ErrorKind::MISUSE, quoted(name, 40) + " is not a GL API: give compat, core or gles");
}

GlApi glApiFromEnvironment() {
  const char* chosen = std::getenv("GPGPU_GL_API");
  // Set but empty counts as unset; other text must match a name exactly, case included.
  if (!chosen || !*chosen) return GlApi::COMPAT;
  for (GlApi api : APIS) {
    if (std::string(chosen) == glApiName(api)) return api;
  }
  throw Error(ErrorKind::MISUSE,
              "GPGPU_GL_API=" + quoted(chosen, 40) + " is not a GL API: give compat, core or gles");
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
  // Without a #version line a shader is GLSL 1.10, which still has varying and gl_FragColor.
  return "";
}

std::string extensionLines(const std::string& text, GlApi api) {
  if (api != GlApi::COMPAT) return "";
  // require: a GL without it says so in the build log, before any other line.
  if (hasIdentifier(text, "texture2DLod") || hasIdentifier(text, "texture2DProjLod")) {
    return "#extension GL_ARB_shader_texture_lod : require\n";
  }
  return "";
}

const char* firstLineDirective(GlApi api) {
  return api == GlApi::COMPAT ? "#line 0\n" : "#line 1\n";
}

// Scans the text once, left to right; each branch moves i on by at least one character. Newlines
// are copied, so the log's line numbers still fit the user's text.
std::string translated(const std::string& text, GlApi api) {
  if (api == GlApi::COMPAT) return text;
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "//") == 0) {
      std::size_t end = text.find('\n', i);
      end = end == std::string::npos ? text.size() : end;
      out.append(text, i, end - i);
      i = end;
    } else if (text.compare(i, 2, "/*") == 0) {
      // Searching from i + 2 keeps a slash right after the opening star from closing the comment.
      // An unclosed comment is copied to the end of the text.
      std::size_t end = text.find("*/", i + 2);
      end = end == std::string::npos ? text.size() : end + 2;
      out.append(text, i, end - i);
      i = end;
    } else if (isLetter(text[i])) {
      std::size_t end = i;
      while (end < text.size() && (isLetter(text[end]) || isDigit(text[end]))) end++;
      std::string_view word(text.data() + i, end - i);
      std::string_view replacement = word;
      for (const Renamed& renamed : RENAMED_IDENTIFIERS) {
        // Compares with the word as written, not with the replacement, so a new name is not
        // renamed again.
        if (word == renamed.old) replacement = renamed.now;
      }
      out.append(replacement);
      i = end;
    } else if (isDigit(text[i])) {
      // A number's suffix (1.0f, 0x1F) is not an identifier.
      std::size_t end = i;
      while (end < text.size() && (isLetter(text[end]) || isDigit(text[end]) || text[end] == '.')) {
        end++;
      }
      out.append(text, i, end - i);
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace gpgpu
