// Scenarios the process-level tests run one per process: the view under a
// real key press, fatal shader reports and missing GL features.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classic/global_names.h"
#include "classic/site.h"
#include "gl/program.h"
#include "lib/kernel.h"
#include "lib/reduce.h"
#include "rules/calls.h"
#include "rules/params.h"

namespace {

// The C++ column of the table of mistakes every front end refuses alike
// (tests/test_contract.py): for each, a line with its name, the error's
// kind, its sentence, and the GL programs before and after it.
int contractTable(GpuContext& context) {
  using gpgpu::Kernel;
  using gpgpu::KernelOptions;
  using gpgpu::ParamType;
  GpuArray x(&context, "x", 4, 2, nullptr, GL_RGBA32F_ARB);
  // Its 2 by 2 grid differs from the 4 by 2 of x and out; the grids case hands it to a kernel that
  // has already run on x.
  GpuArray small(&context, "small", 2, 2, nullptr, GL_RGBA32F_ARB);
  GpuArray out(&context, "out", 4, 2, nullptr, GL_RGBA32F_ARB);
  // A body that does write its result, so a case that uses it is refused for its names or
  // parameters and not for a missing write.
  const char* write = " gl_FragColor = vec4(1.0);\n";
  // Returns a closure and builds nothing yet. The Kernel is constructed only when the loop below
  // calls the closure, inside its try block, so the error is caught and the program counts bracket
  // the build.
  auto kernel = [&](std::vector<std::string> inputs, KernelOptions options, const char* body) {
    return [&context, inputs, options, body] { Kernel(context, body, inputs, options); };
  };
  auto params = [](std::vector<gpgpu::Parameter> p) {
    KernelOptions options;
    options.parameters = std::move(p);
    return options;
  };
  auto outputs = [](std::vector<std::string> names) {
    KernelOptions options;
    options.outputs = std::move(names);
    return options;
  };
  // Declared before the table because the grids and passes cases hold it by reference and call it
  // later.
  Kernel reads(context, " gl_FragColor = texture2D(x, location);\n", {"x"});
  reads.run(out, {&x});  // the program in use is this one's from here on
  std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"reserved", kernel({"float"}, {}, write)},
      {"generated", kernel({"x"}, params({{"xScale", ParamType::FLOAT}}), write)},
      {"pass", kernel({}, params({{"passNumber", ParamType::INT}}), write)},
      {"type", [] { gpgpu::paramTypeNamed("double"); }},
      {"int",
       [] {
         // 2147483648 is 2^31, one more than the largest int, 2147483647; a double holds it
         // exactly, so the range alone is at fault.
         gpgpu::parameterValue({"n", ParamType::INT}, {2147483648.0});
       }},
      {"edge", [] { gpgpu::edgeNamed("bounce"); }},
      {"reduction", [] { gpgpu::reduceOpNamed("mean"); }},
      {"grids", [&] { reads.run(out, {&small}); }},
      {"nine",
       kernel({}, outputs({"a", "b", "c", "d", "e", "f", "g", "h", "i"}), " out_a = vec4(1.0);\n")},
      {"output-input", kernel({"x"}, outputs({"x"}), " out_x = vec4(1.0);\n")},
      {"step", kernel({}, {}, " for (int i = 0; i < 4; i += 0) {}\n gl_FragColor = vec4(1.0);\n")},
      {"dtype", [] { gpgpu::elementNamed("int64"); }},
      {"channels",
       [&] {
         // The last dimension is the channel count, and a texel has at most four, so five cannot
         // be stored.
         GpuArray(&context, "c", std::vector<std::size_t>{2, 4, 5});
       }},
      {"format", [&] { GpuArray(&context, "f", 4, 2, nullptr, GL_RGBA); }},
      {"passes", [&] { reads.iterate(gpgpu::Arrays{&out}, gpgpu::Arrays{&x}, 0, {&x}); }},
      {"feedback",
       [] {
         // The only input listed is x, so a pair that feeds y has no input to match.
         gpgpu::pairFeedback({gpgpu::DEFAULT_OUTPUT}, {"x"}, {{"result", "y"}});
       }},
  };
  // Indexed by the numeric value of the error's kind, so the order here must follow the enum's,
  // starting at 0.
  const char* kinds[] = {"BUILD", "MISSING_FEATURE", "RESOURCE", "MISUSE"};
  for (const auto& [name, call] : cases) {
    int before = context.gl().countObjects(1 << 12).programs;
    // Stays "none" with an empty message when the call throws nothing, so a mistake that was
    // accepted still gets its row.
    std::string kind = "none", message;
    try {
      call();
    } catch (const gpgpu::Error& error) {
      kind = kinds[int(error.kind())];
      message = error.what();
    }
    int after = context.gl().countObjects(1 << 12).programs;
    // Five fields separated by tabs: name, kind, message, programs before, programs after. Equal
    // counts show that the refused call left no extra program behind.
    std::printf("%s\t%s\t%s\t%d\t%d\n", name, kind.c_str(), message.c_str(), before, after);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The context below is created before any name is compared, so even an unknown scenario opens
  // one before it exits with 2.
  std::string scenario = argc > 1 ? argv[1] : "";
  // PROBE_HEADLESS: the same scenarios on a headless context.
  GpuContext context(std::getenv("PROBE_HEADLESS") ? HEADLESS : WINDOW);

  if (scenario == "contract") return contractTable(context);
  if (scenario == "view") {
    // Texel 0 on the left, texel 1 on the right; values above 1 clamp to full.
    const float data[8] = {0.2f, 0.4f, 0.6f, 1.0f, 1.5f, 0.0f, 0.8f, 1.0f};
    GpuArray array(&context, "shown", 2, 1, data, GL_RGBA32F_ARB);
    showArray(&array, "First view");
    std::printf("returned 1\n");
    // Output to a pipe is held in a buffer, so without the flush a test would not see this line
    // while the second view is open.
    std::fflush(stdout);
    showArray(&array, nullptr);
    std::printf("returned 2\n");
    return 0;
  }
  if (scenario == "build") {  // vertex and fragment text in argv
    makeProgram(argv[2], argv[3]);
    // Reached only if makeProgram returns, so a missing line tells the test that the build ended
    // the process.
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
    // Texel 0 reads texel 1 of in_ and gives 105 106 107 108; texel 1 gives 109 110 111 112. Texel
    // 2 has no right neighbour, clamps to itself and gives 109 110 111 112 again.
    runKernel(site, out,
              " gl_FragColor = texture2D(in_, location + vec2(in_Scale.x, 0.0))"
              " + texture2D(shift, location);\n");
    float result[12];
    out.read(result, 3, 1, 0, 0);
    // The name is tested as a pointer, so this reports whether the entry point was loaded, ahead
    // of the numbers.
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
  if (scenario == "array") {  // width and height in argv
    // atoi gives 0 for text that is no number, so such an argument asks for a zero width or
    // height.
    GpuArray array(&context, "big", std::atoi(argv[2]), std::atoi(argv[3]), nullptr,
                   GL_RGBA32F_ARB);
    std::printf("array made\n");
    return 0;
  }
  // Misuse of kernels: each must end the process with one line, never run.
  const float data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  if (scenario == "self-read") {
    GpuArray a(&context, "a", 2, 1, data, GL_RGBA32F_ARB);
    GpuArray c(&context, "c", 2, 1, nullptr, GL_RGBA32F_ARB);
    static KernelSite site;
    // c is both the destination and a texture the body samples, so the pass would read what it is
    // writing.
    runKernel(site, c, " gl_FragColor = texture2D(c, location) + texture2D(a, location);\n");
    std::printf("ran\n");
    return 0;
  }
  // The first turn is a valid run and prints "ran 1". The second changes one thing at the same
  // site, either the destination from c to d or the body's text, and "ran 2" would mean that the
  // change was accepted.
  if (scenario == "other-destination" || scenario == "other-body") {
    GpuArray a(&context, "a", 2, 1, data, GL_RGBA32F_ARB);
    GpuArray c(&context, "c", 2, 1, nullptr, GL_RGBA32F_ARB);
    GpuArray d(&context, "d", 2, 1, nullptr, GL_RGBA32F_ARB);
    const char* body = " gl_FragColor = texture2D(a, location);\n";
    for (int i = 0; i < 2; i++) {
      // Static, so both turns of the loop pass the same site; a plain local would be new each time
      // and the second call would have nothing to conflict with.
      static KernelSite site;
      bool second = i == 1;
      if (scenario == "other-destination") {
        runKernel(site, second ? d : c, body);
      } else {
        runKernel(site, c, second ? " gl_FragColor = 2.0 * texture2D(a, location);\n" : body);
      }
      std::printf("ran %d\n", i + 1);
    }
    return 0;
  }
  if (scenario == "sources") {  // how many sources in argv; the kernel reads the last
    int count = std::atoi(argv[2]);
    // The body refers to the arrays by name alone, so this vector must keep them alive until the
    // kernel has run. Holding pointers keeps each array at its address while the vector grows.
    std::vector<std::unique_ptr<GpuArray>> sources;
    for (int i = 0; i < count; i++) {
      // Every channel of source i holds i, so the result identifies the source read: with a count
      // of 5 the body samples s4 and the line printed is "read 4". The count must be at least 1
      // for the body to name a real source.
      float value[4] = {float(i), float(i), float(i), float(i)};
      sources.push_back(std::make_unique<GpuArray>(&context, "s" + std::to_string(i), 1, 1, value,
                                                   GL_RGBA32F_ARB));
    }
    GpuArray out(&context, "out_", 1, 1, nullptr, GL_RGBA32F_ARB);
    static KernelSite site;
    std::string body = " gl_FragColor = texture2D(s" + std::to_string(count - 1) + ", location);\n";
    runKernel(site, out, body.c_str());
    float result[4];
    out.read(result, 1, 1, 0, 0);
    std::printf("read %g\n", result[0]);
    return 0;
  }
  if (scenario == "swap-size" || scenario == "swap-format" || scenario == "feedback-self" ||
      scenario == "no-passes") {
    GpuArray a(&context, "a", 2, 1, data, GL_RGBA32F_ARB);
    // Iterating makes a and c trade roles between passes, so they must match; here c is one texel
    // wide against two, or half floats against full floats, as the scenario asks.
    GpuArray c(&context, "c", scenario == "swap-size" ? 1 : 2, 1, nullptr,
               scenario == "swap-format" ? GL_RGBA16F_ARB : GL_RGBA32F_ARB);
    static KernelSite site;
    const char* body = " gl_FragColor = texture2D(a, location) + 1.0;\n";
    // This call and the next must not return. If one did, control would reach the valid two-pass
    // call below and print "ran", which shows the test that the misuse went through.
    if (scenario == "feedback-self") iterateKernel(site, c, body, c, 2);
    if (scenario == "no-passes") iterateKernel(site, c, body, a, 0);
    iterateKernel(site, c, body, a, 2);
    std::printf("ran\n");
    return 0;
  }
  std::fprintf(stderr, "probe: unknown scenario '%s'\n", scenario.c_str());
  return 2;
}
