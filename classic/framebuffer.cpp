// The original API's kernel pass on a bare framebuffer: the program drawn
// into the target, with the locationScale uniform its kernels read.

#include "classic/global_names.h"
#include "classic/timing.h"
#include "gl/context.h"
#include "gl/texture.h"

namespace gpgpu {

void Framebuffer::run(GLhandleARB program) {
  bind();
  const GlEntries& e = glState->entries;
  e.useProgram(program);
  GLint location = e.uniformLocation(program, "locationScale");
  if (location >= 0) {
    vec4 size(float(target->width), float(target->height), 0, 0);
    e.uniform4fv(location, 1, size);
  }
  drawFullQuad(*glState);
}

void Framebuffer::timedRun(GLhandleARB program) {
  printTiming(timeSeries([&] { run(program); }), target->width, target->height);
}

}  // namespace gpgpu
