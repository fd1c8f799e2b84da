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

// The GLSL a kernel is written in on the compatibility profile: 1.10 unless
// its options ask for a newer version the context offers (KernelOptions::
// glsl), kept as the version's number (130 for 1.30); 0 stands for the
// API's own GLSL (1.10, 3.30, ES 3.00). A kernel of 1.30 or later is in the
// newer dialects' form (in, out, texture: see `translated`).
//
// The number `option` asks for on `api`, whose context offers `offered`
// (GL_SHADING_LANGUAGE_VERSION's text): 0 for "", the version's number for
// "1.10", "1.30", "1.40", "1.50", "3.30", "4.00" ... "4.60", the context's
// own for "newest". Throws Error: MISUSE for another text, or any but "" on
// the core profile and OpenGL ES, whose GLSL is the API's; MISSING_FEATURE
// for a version past the one the context offers.
int glslChosen(const std::string& option, GlApi api, const std::string& offered);
// Every text glslChosen takes on the compatibility profile but "".
std::vector<std::string> glslOptions();
// Whether kernels of `api` and `glsl` are in the newer dialects' form.
bool newerDialect(GlApi api, int glsl = 0);
// What a sentence calls the dialect: "GLSL 1.10", "GLSL 1.30", "GLSL 3.30",
// "GLSL ES 3.00".
std::string dialectTitle(GlApi api, int glsl = 0);

// The lines a shader of `api` starts with: nothing for GLSL 1.10, the
// #version line (and the precision an ES fragment shader needs) otherwise.
std::string versionLines(GlApi api, bool fragment = true, int glsl = 0);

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
std::string extensionLines(const std::string& text, GlApi api, int glsl = 0);

// `text` (GLSL 1.10 as kernels are written) in the dialect of `api`: the
// identifiers gl_FragColor, gl_FragData, texture2D (and its Lod and Proj
// forms) and varying become their GLSL 3.30 / ES 3.00 names, token by token,
// never inside comments or other identifiers. Text for COMPAT, and names a
// body already writes in the newer dialect (texture, out_NAME), are kept.
std::string translated(const std::string& text, GlApi api, int glsl = 0);

// The `#line` directive after which the next line is line 1: GLSL 1.10
// counts the line after "#line N" as N + 1, the newer versions as N.
const char* firstLineDirective(GlApi api, int glsl = 0);

}  // namespace gpgpu
