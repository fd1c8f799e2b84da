#pragma once

// Points drawn into a framebuffer and added to what it holds: the GL half of
// a scatter (each point a value written where its vertex shader places it,
// in place of a pass's one quad that only gathers).

#include <string>

#include "context.h"

namespace gpgpu {

// The #version line (and on ES the precision, highp throughout) of a point
// program's shaders on `api`: GLSL 1.30 on the compatibility profile, for
// gl_VertexID, integers and texelFetch, which 1.10 lacks; 3.30 core; ES 3.00.
std::string pointVersionLines(GlApi api);

// Throws Error (MISSING_FEATURE) naming what `gl` lacks to add points into a
// float32 array: GLSL 1.30 on the compatibility profile, and on OpenGL ES
// the blending of float32 targets (GL_EXT_float_blend).
void requireAddedPoints(const GlState& gl);

// Draws `count` points, of one texel each, with the program in use and no
// vertex attributes (the vertex shader places point i by gl_VertexID, and
// leaves out one it puts outside the clip volume) into the bound
// framebuffer, each fragment's output added to what the target holds
// (blending ONE, ONE: a float32 target adds in float32). Channels whose
// `writeMask` entry is false are left alone. Blending is off again after.
void drawAddedPoints(GlState& gl, int count, const bool writeMask[4]);

}  // namespace gpgpu
