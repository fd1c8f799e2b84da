// A reduction and a picture on a headless context, built by one compiler
// command from pkg-config's flags (which must carry libpng for a static
// libgpgpu), in a program that has included GL's own header first.

// gl.h first, as a program of its own may have it: GLEW's header refuses to
// follow it, so the toolkit's headers take GL's types from it instead.
#include <GL/gl.h>
#include <gpgpu/gpu/picture.h>
#include <gpgpu/gpu/reduce.h>

#include <cstdio>
#include <vector>

int main() {
  GpuContext context(HEADLESS);
  std::vector<float> in(8);  // texels (0, 1, 2, 3) and (4, 5, 6, 7)
  for (int i = 0; i < 8; i++) in[i] = float(i);
  GpuArray x(&context, "x", 2, 1, in.data(), GL_RGBA32F_ARB);
  gpgpu::Reducer reducer(context);
  const gpgpu::Float4 total = reducer.reduce(x, gpgpu::ReduceOp::SUM);
  for (int c = 0; c < 4; c++) {
    if (total[c] != in[c] + in[4 + c]) {
      std::fprintf(stderr, "channel %d sums to %g, not %g\n", c, total[c], in[c] + in[4 + c]);
      return 1;
    }
  }
  if (gpgpu::pngBytes(x).compare(0, 4, "\x89PNG") != 0) {
    std::fprintf(stderr, "the picture is not a PNG\n");
    return 1;
  }
  return 0;
}
