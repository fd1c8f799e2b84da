// The demo: adds 0.5 to an array on the GPU, times the kernel, prints the
// result beside its inputs and shows it in the window until a key is pressed.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "classic/global_names.h"
#include "classic/site.h"
#include "classic/view.h"
#include "lib/kernel.h"
#include "rules/grid.h"

int main() {
  const int n = 8;
  std::vector<float> a(n), b(n), c(n);
  for (int i = 0; i < n; i++) {
    a[i] = float(((23 * i) ^ 0xF00D) % 64 * 0.015 + 0.1);
    b[i] = float(((17 * i) ^ 0xCAFE) % 64 * 0.015 + 0.1);
  }

  // Four floats a texel; rows are capped at 1024 texels.
  const gpgpu::TexelGrid grid = gpgpu::texelGrid({std::size_t(n)});
  const int width = grid.width, height = grid.height;

  GpuContext context;
  context.timed = true;
  GpuArray Agpu(&context, "Agpu", width, height, a.data(), GL_RGBA32F_ARB);
  GpuArray Bgpu(&context, "Bgpu", width, height, b.data(), GL_RGBA32F_ARB);
  GpuArray Cgpu(&context, "Cgpu", width, height, nullptr, GL_RGBA32F_ARB);

  static KernelSite addHalf;
  runKernel(addHalf, Cgpu,
            " vec4 a=texture2D(Agpu,location);\n"
            " gl_FragColor=a+0.5; \n");

  Cgpu.read(c.data(), width, height, 0, 0);
  for (int i = 0; i < n; i++) {
    std::cout << "c=" << c[i] << " from a=" << a[i] << " and b=" << b[i] << "\n";
  }

  showArray(&Cgpu, "Computed Cgpu array");
  // Output that never arrived (a full disk, a closed pipe) is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout.flush()) {
    std::fprintf(stderr, "gpgpu-demo: cannot write standard output (%s)\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
