// Scenarios the process-level tests run one per process: the view under a
// real key press, fatal shader reports and missing GL features.

#include <cstdio>
#include <cstring>
#include <string>

#include "glsl/program.h"
#include "gpu/kernel.h"
#include "window/view.h"

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "";
  GpuContext context;

  if (scenario == "view") {
    // Texel 0 on the left, texel 1 on the right; values above 1 clamp to full.
    const float data[8] = {0.2f, 0.4f, 0.6f, 1.0f, 1.5f, 0.0f, 0.8f, 1.0f};
    GpuArray array(&context, "shown", 2, 1, data, GL_RGBA32F_ARB);
    showArray(&array, "First view");
    std::printf("returned 1\n");
    std::fflush(stdout);
    showArray(&array, nullptr);
    std::printf("returned 2\n");
    return 0;
  }
  if (scenario == "build") {  // vertex and fragment text in argv
    makeProgram(argv[2], argv[3]);
    std::printf("built\n");
    return 0;
  }
  if (scenario == "build-files") {
    makeProgramFromFiles(argv[2], argv[3]);
    std::printf("built\n");
    return 0;
  }
  if (scenario == "kernel") {
    // Sampler and scale uniforms end to end: each texel of "out" is the
    // texel of "in" to its right plus "shift"'s value (edge texels clamp).
    const float in[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const float shift[12] = {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100};
    GpuArray inArray(&context, "in_", 3, 1, in, GL_RGBA32F_ARB);
    GpuArray shiftArray(&context, "shift", 3, 1, shift, GL_RGBA32F_ARB);
    GpuArray out(&context, "out_", 3, 1, nullptr, GL_RGBA32F_ARB);
    static KernelSite site;
    runKernel(site, out,
              " gl_FragColor = texture2D(in_, location + vec2(in_Scale.x, 0.0))"
              " + texture2D(shift, location);\n");
    float result[12];
    out.read(result, 3, 1, 0, 0);
    std::printf("glGetUniformLocation %s\n", glGetUniformLocation ? "present" : "missing");
    for (float v : result) std::printf("%g ", v);
    std::printf("\n");
    return 0;
  }
  if (scenario == "texture") {
    Texture texture(1, 1, nullptr, GL_RGBA32F_ARB);
    std::printf("texture made\n");
    return 0;
  }
  if (scenario == "framebuffer") {
    Framebuffer framebuffer(nullptr);
    std::printf("framebuffer made\n");
    return 0;
  }
  std::fprintf(stderr, "probe: unknown scenario '%s'\n", scenario.c_str());
  return 2;
}
