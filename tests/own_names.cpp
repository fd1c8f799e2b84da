// A program of the library API that includes only <gpgpu/gpgpu.h> and
// defines generic names of its own, which the toolkit's original global
// spellings would clash with.

// The library's own headers first, each with none of those spellings either.
#include <gpgpu/gl/context.h>
#include <gpgpu/gl/texture.h>
#include <gpgpu/lib/reduce.h>
// clang-format off: gpgpu.h after them, which sorting would move first
#include <gpgpu/gpgpu.h>
// clang-format on

#include <cstdio>
#include <string>

struct vec3 {
  double x, y, z;
};
struct vec4 {
  double x, y, z, w;
};
enum OwnNames { WINDOW, HEADLESS, NO_MIPMAPS, WITH_MIPMAPS };
struct Texture {
  int own;
};

int main() {
  vec3 mine{1, 2, 3};
  // This program links the library alone, which has no window to open.
  try {
    gpgpu::Context window(gpgpu::WINDOW);
  } catch (const gpgpu::Error& error) {
    bool sentence = std::string(error.what()).rfind("no window can open in this program", 0) == 0;
    if (error.kind() == gpgpu::ErrorKind::MISSING_FEATURE && sentence) std::printf("no window\n");
  }
  // Headless when not asked otherwise: this runs with no DISPLAY.
  gpgpu::Context context;
  const float data[6] = {0, 1, 2, 3, 4, 5};
  gpgpu::Array x(&context, "x", {6}, data);
  gpgpu::Array y(&context, "y", {6});
  gpgpu::Kernel twice(context, " gl_FragColor = 2.0 * texture2D(x, location);", {"x"});
  twice.run(y, {&x});
  float out[6];
  y.readFloats(out);
  for (float v : out) std::printf("%g ", v);
  std::printf("%g\n", mine.z);
  return 0;
}
