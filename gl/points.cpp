#include "gl/points.h"

#include <algorithm>
#include <cstdio>

#include "rules/error.h"

namespace gpgpu {

std::string pointVersionLines(GlApi api) {
  if (api == GlApi::COMPAT) return "#version 130\n";
  // An ES vertex shader's samplers are lowp unless said otherwise, as a
  // fragment shader's are: the fragment shader's lines serve both.
  return versionLines(api, true);
}

void requireAddedPoints(const GlState& gl) {
  if (gl.api == GlApi::COMPAT) {
    int major = 0, minor = 0;
    const std::string version = gl.glString(GL_SHADING_LANGUAGE_VERSION);
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2 || major * 100 + minor < 130) {
      throw Error(ErrorKind::MISSING_FEATURE,
                  "a scatter draws points placed by gl_VertexID, which needs GLSL 1.30; " +
                      gl.glString(GL_RENDERER) + " gives GLSL " + version +
                      " on the compatibility profile");
    }
  }
  if (gl.api == GlApi::GLES && !gl.hasExtension("GL_EXT_float_blend")) {
    throw Error(ErrorKind::MISSING_FEATURE,
                "a scatter adds points into a float32 array by blending, which OpenGL ES gives "
                "only with GL_EXT_float_blend, and " +
                    gl.glString(GL_RENDERER) + " lacks it");
  }
}

void drawAddedPoints(GlState& gl, int count, const bool writeMask[4]) {
  // The core profile draws nothing without a vertex array object, even one
  // with no attributes.
  GLuint vertexArray = 0;
  glGenVertexArrays(1, &vertexArray);
  glBindVertexArray(vertexArray);
  glColorMask(writeMask[0], writeMask[1], writeMask[2], writeMask[3]);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_ONE, GL_ONE);
  // softpipe's vertex stage splits a draw every 4096 vertices and numbers
  // gl_VertexID from 0 again in each part: there each draw is one part.
  const int batch = gl.glString(GL_RENDERER).rfind("softpipe", 0) == 0 ? 4096 : count;
  for (int first = 0; first < count; first += batch) {
    glDrawArrays(GL_POINTS, first, std::min(batch, count - first));
  }
  glDisable(GL_BLEND);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &vertexArray);
}

}  // namespace gpgpu
