// A kernel site run on a headless context, built with the toolkit's sources.

#include <gpgpu/gpu/kernel.h>

#include <cstdio>
#include <vector>

// The toolkit's folders are reached through gpgpu/ only.
#if __has_include(<gpu/kernel.h>)
#error "the toolkit's source folders are on this program's include path"
#endif

int main() {
  GpuContext context(HEADLESS);
  std::vector<float> a(8), b(8), sum(8);  // two texels of four floats
  for (int i = 0; i < 8; i++) {
    a[i] = float(i);
    b[i] = float(10 * i);
  }
  GpuArray A(&context, "A", 2, 1, a.data(), GL_RGBA32F_ARB);
  GpuArray B(&context, "B", 2, 1, b.data(), GL_RGBA32F_ARB);
  GpuArray S(&context, "S", 2, 1, nullptr, GL_RGBA32F_ARB);
  static KernelSite add;
  runKernel(add, S, " gl_FragColor = texture2D(A, location) + texture2D(B, location);\n");
  S.read(sum.data(), 2, 1, 0, 0);
  for (int i = 0; i < 8; i++) {
    if (sum[i] != a[i] + b[i]) {
      std::fprintf(stderr, "float %d is %g, not %g\n", i, sum[i], a[i] + b[i]);
      return 1;
    }
  }
  return 0;
}
