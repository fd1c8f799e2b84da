#include "tools/gpgpu-run/options.h"

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdlib>

#include "glsl/text.h"
#include "tools/gpgpu-run/display.h"
#include "tools/gpgpu-run/fail.h"

namespace {

// The options whose presence, not only their value, is checked.
struct Given {
  CLI::Option *kernel, *kernelFile, *frames, *every;
};

// Declares every option, each bound to its field of `options` (--size to
// `size`, read as WxH once parsed).
Given declare(CLI::App& app, Options& options, std::string& size) {
  app.get_formatter()->column_width(30);
  app.add_option("inputs", options.inputs, "NAME=PATH.npy, one or more: the input arrays")
      ->required();
  app.add_option("-o,--output", options.output, "NAME=PATH.npy: the result array")->required();
  Given given{};
  given.kernel = app.add_option("-k,--kernel", options.body, "the kernel body, as text");
  given.kernelFile =
      app.add_option("-f,--kernel-file", options.bodyFile, "the kernel body, from a file");
  given.kernel->excludes(given.kernelFile);
  auto* prelude =
      app.add_option("-p,--prelude", options.prelude, "GLSL placed after the uniform declarations");
  app.add_option("--prelude-file", options.preludeFile, "the prelude, from a file")
      ->excludes(prelude);
  app.add_option("--size", size, "WxH: the result's size in texels (default: the first input's)");
  app.add_flag("--timed", options.timed, "run a timed series of passes and print the timing line");
  app.add_flag("--show", options.show, "show the result in a window until a key is pressed");
  app.add_option("--png", options.png,
                 "PATH.png: also write the result as an image, a pixel a texel");
  app.add_option("--iterations", options.iterations,
                 "N: run the kernel N times (default 1); needs --feedback above 1");
  app.add_option("--feedback", options.feedback,
                 "NAME: the input each pass's output goes to before the next pass");
  given.frames = app.add_option("--frames", options.framesDir,
                                "DIR: PNGs of the output after passes, as OUTPUT-PASS.png");
  given.every = app.add_option("--every", options.every,
                               "K: with --frames, after every K-th pass (default 1)");
  return given;
}

// "WxH": two whole numbers in digits only, each from 1 to INT_MAX.
bool parseSize(const std::string& text, int& width, int& height) {
  std::size_t x = text.find('x');
  if (x == std::string::npos) return false;
  auto number = [](const std::string& digits, int& value) {
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    long long parsed = std::stoll(digits);
    if (parsed < 1 || parsed > INT_MAX) return false;
    value = int(parsed);
    return true;
  };
  return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

// --iterations, --feedback, --frames and --every against each other.
void checkPasses(Options& options, const Given& given) {
  if (options.iterations < 1) {
    fail("--iterations " + std::to_string(options.iterations) + " is not 1 or more");
  }
  if (options.iterations > 1 && options.feedback.empty()) {
    fail("--iterations " + std::to_string(options.iterations) +
         " needs --feedback NAME: the input each pass's output goes to before the next pass");
  }
  if (given.every->count() && !given.frames->count()) fail("--every is given without --frames");
  if (!given.frames->count()) return;
  if (!given.every->count()) options.every = 1;
  if (options.every < 1) fail("--every " + std::to_string(options.every) + " is not 1 or more");
  if (options.every > options.iterations) {
    fail("--every " + std::to_string(options.every) + " is more than --iterations " +
         std::to_string(options.iterations) + ": no frame would be written");
  }
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  CLI::App app{
      "Runs a GLSL kernel body over .npy arrays on the GPU and writes the result as .npy.\n"
      "Each input is bound as `uniform sampler2D NAME` (with `uniform vec2 NAMEScale`, one over\n"
      "its width and height); the body reads them at `location` and writes gl_FragColor."};
  Options options;
  std::string size;
  Given given = declare(app, options, size);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // Nothing has been made yet that an early exit would leave behind.
    std::exit(app.exit(help));
  } catch (const CLI::ParseError& error) {
    fail(gpgpu::quoted(error.what(), SHOWN) + " (see --help)");
  }
  if (given.kernel->count() + given.kernelFile->count() != 1) {
    fail("give the kernel body with --kernel or --kernel-file (see --help)");
  }
  checkPasses(options, given);
  // Only --show needs a window; everything else runs headless.
  if (options.show) {
    std::string problem = displayError();
    if (!problem.empty()) fail("--show: " + problem);
  }
  if (!size.empty() && !parseSize(size, options.width, options.height)) {
    fail("--size " + gpgpu::quoted(size, SHOWN) + " is not WxH with two positive whole numbers");
  }
  return options;
}
