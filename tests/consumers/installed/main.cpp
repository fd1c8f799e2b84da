// A kernel object and a picture on a headless context, built against the
// installed toolkit, whose package brings libpng for a static libgpgpu.

#include <gpgpu/gpu/kernel.h>
#include <gpgpu/gpu/picture.h>

#include <cstdio>
#include <vector>

// The toolkit's folders are reached through gpgpu/ only.
#if __has_include(<gpu/kernel.h>)
#error "the toolkit's source folders are on this program's include path"
#endif

int main() {
  GpuContext context(HEADLESS);
  std::vector<float> in(8), out(8);  // two texels of four floats
  for (int i = 0; i < 8; i++) in[i] = float(i);
  GpuArray x(&context, "x", 2, 1, in.data(), GL_RGBA32F_ARB);
  GpuArray y(&context, "y", 2, 1, nullptr, GL_RGBA32F_ARB);
  gpgpu::Kernel affine(context, " gl_FragColor = 2.0 * texture2D(x, location) + 1.0;\n", {"x"});
  affine.run(y);
  y.read(out.data(), 2, 1, 0, 0);
  for (int i = 0; i < 8; i++) {
    if (out[i] != 2.0f * in[i] + 1.0f) {
      std::fprintf(stderr, "float %d is %g, not %g\n", i, out[i], 2.0f * in[i] + 1.0f);
      return 1;
    }
  }
  if (gpgpu::pngBytes(y).compare(0, 4, "\x89PNG") != 0) {
    std::fprintf(stderr, "the picture is not a PNG\n");
    return 1;
  }
  return 0;
}
