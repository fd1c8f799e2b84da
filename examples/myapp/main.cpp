// The smallest program on the toolkit: one kernel on a headless context.

#include <gpgpu/gpu/kernel.h>

#include <cstdio>
#include <vector>

int main() {
  GpuContext context(HEADLESS);  // a headless GL context through EGL
  std::vector<float> in(8), out(8);
  for (int i = 0; i < 8; i++) in[i] = float(i);
  GpuArray x(&context, "x", 2, 1, in.data(), GL_RGBA32F_ARB);  // 2 x 1 texels of 4 floats
  GpuArray y(&context, "y", 2, 1, nullptr, GL_RGBA32F_ARB);
  gpgpu::Kernel twice(context, " gl_FragColor = 2.0 * texture2D(x, location);\n", {"x"});
  twice.run(y);
  y.read(out.data(), 2, 1, 0, 0);
  for (float v : out) std::printf("%g ", v);
  std::printf("\n");
}
