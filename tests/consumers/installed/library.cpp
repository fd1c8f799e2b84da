// A program of the library API alone on a headless context: it links
// gpgpu::gpgpu, which has no window, so nothing of GLUT or Xlib.

#include <gpgpu/gpgpu.h>

#include <cstdio>
#include <vector>

int main() {
  gpgpu::Context context(gpgpu::HEADLESS);
  std::vector<float> in{1, 2, 3, 4, 5, 6, 7, 8}, out(8);
  gpgpu::Array x(&context, "x", {2, 4}, in.data());
  gpgpu::Array y(&context, "y", {2, 4});
  gpgpu::Kernel square(context, " vec4 v = texture2D(x, location);\n gl_FragColor = v * v;\n", {"x"});
  square.run(y, {&x});
  y.readValues(out.data());
  for (int i = 0; i < 8; i++) {
    if (out[i] != in[i] * in[i]) {
      std::fprintf(stderr, "float %d is %g, not %g\n", i, out[i], in[i] * in[i]);
      return 1;
    }
  }
  return 0;
}
