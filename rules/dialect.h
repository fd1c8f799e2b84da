#pragma once

// GL types are all this header needs, so a program that included gl.h first
// (which GLEW refuses to follow) keeps its own.
#if !defined(__gl_h_) && !defined(__GL_H__) && !defined(__glew_h__)
#include <GL/glew.h>
#endif

#include <string>
#include <string_view>
#include <vector>

namespace gpgpu {

// Which GL a context speaks: desktop OpenGL's compatibility profile (GLSL
// 1.10 and the ARB and EXT entry points the toolkit has always used, with
// the GLUT window or headless), its core profile (3.3 or later: GLSL 3.30),
// or OpenGL ES 3 (GLSL ES 3.00), both headless only. The kernels' text is
// the same on all three: the toolkit maps it (see `translated`).
enum class GlApi { COMPAT, CORE, GLES };

// "compat", "core", "gles".
const char* glApiName(GlApi api);
// Every API's name, in the order above.
std::vector<std::string> glApiNames();
// The API of that name; throws Error (MISUSE) for any other.
GlApi glApiNamed(const std::string& name);
// GPGPU_GL_API's choice, COMPAT when it is unset or empty; throws Error
// (MISUSE) naming the variable for any other value.
GlApi glApiFromEnvironment();
// What a user calls it in a message: "OpenGL (compatibility profile)",
// "OpenGL 3.3 core profile", "OpenGL ES 3".
const char* glApiTitle(GlApi api);

// The lines a shader of `api` starts with: nothing for GLSL 1.10, the
// #version line (and the precision an ES fragment shader needs) otherwise.
std::string versionLines(GlApi api, bool fragment = true);

// The name of the fragment outputs' array that gl_FragColor and gl_FragData
// become in the newer dialects.
constexpr const char* FRAG_DATA = "gpgpuFragData";

// The identifiers of GLSL 1.10 that `translated` renames for the newer
// dialects, each with what it becomes there.
// (A table here, not a function, so that the name checks use it with no
// GL library behind them.)
struct Renamed {
  std::string_view old, now;
};
inline constexpr Renamed RENAMED_IDENTIFIERS[] = {
    {"gl_FragColor", "gpgpuFragData[0]"},
    {"gl_FragData", "gpgpuFragData"},
    {"texture2D", "texture"},
    {"texture2DLod", "textureLod"},
    {"texture2DProj", "textureProj"},
    {"texture2DProjLod", "textureProjLod"},
    {"varying", "in"},
};

// The lines a compatibility-profile fragment shader of `text` starts with:
// the GL_ARB_shader_texture_lod extension where the text calls texture2DLod
// or texture2DProjLod, which GLSL 1.10 gives vertex shaders only; the
// newer dialects map both (see `translated`); and GL_EXT_gpu_shader4 where
// it names one of UNSIGNED_TYPES, which GLSL 1.10 lacks. Nothing for the
// other APIs, whose GLSL has them all.
inline constexpr const char* UNSIGNED_TYPES[] = {"uint", "uvec2", "uvec3", "uvec4"};
std::string extensionLines(const std::string& text, GlApi api);

// `text` (GLSL 1.10 as kernels are written) in the dialect of `api`: the
// identifiers gl_FragColor, gl_FragData, texture2D (and its Lod and Proj
// forms) and varying become their GLSL 3.30 / ES 3.00 names, token by token,
// never inside comments or other identifiers. Text for COMPAT, and names a
// body already writes in the newer dialect (texture, out_NAME), are kept.
std::string translated(const std::string& text, GlApi api);

// The `#line` directive after which the next line is line 1: GLSL 1.10
// counts the line after "#line N" as N + 1, the newer versions as N.
const char* firstLineDirective(GlApi api);

}  // namespace gpgpu
