// The smallest program on the toolkit: one kernel on a headless context,
// on the library API alone (gpgpu::gpgpu: no window, so no GLUT).

#include <gpgpu/gpgpu.h>

#include <cstdio>
#include <vector>

int main() {
  gpgpu::Context context;  // a headless GL context through EGL
  std::vector<float> in(8), out(8);
  for (int i = 0; i < 8; i++) in[i] = float(i);
  gpgpu::Array x(&context, "x", {2, 4}, in.data());  // 2 texels of 4 floats
  gpgpu::Array y(&context, "y", {2, 4});
  gpgpu::Kernel twice(context, " gl_FragColor = 2.0 * texture2D(x, location);\n", {"x"});
  twice.run(y, {&x});
  y.readFloats(out.data());
  for (float v : out) std::printf("%g ", v);
  std::printf("\n");
}
