// The original API's kernel pass on a bare framebuffer: the program drawn
// into the target, with the locationScale uniform its kernels read.

#include "classic/framebuffer.h"

#include "classic/global_names.h"
#include "classic/timing.h"
#include "gl/context.h"
#include "gl/texture.h"

namespace gpgpu {
namespace classic {

void run(Framebuffer& framebuffer, GLhandleARB program) {
  framebuffer.bind();
  const GlEntries& e = framebuffer.gl().entries;
  e.useProgram(program);
  GLint location = e.uniformLocation(program, "locationScale");
  if (location >= 0) {
    vec4 size(float(framebuffer.target->width), float(framebuffer.target->height), 0, 0);
    e.uniform4fv(location, 1, size);
  }
  drawFullQuad(framebuffer.gl());
}

void timedRun(Framebuffer& framebuffer, GLhandleARB program) {
  printTiming(timeSeries([&] { run(framebuffer, program); }), framebuffer.target->width,
              framebuffer.target->height);
}

}  // namespace classic
}  // namespace gpgpu

void Framebuffer::run(GLhandleARB program) { gpgpu::classic::run(*this, program); }

void Framebuffer::timedRun(GLhandleARB program) { gpgpu::classic::timedRun(*this, program); }
