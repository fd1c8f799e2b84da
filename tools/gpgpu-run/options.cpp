#include "tools/gpgpu-run/options.h"

#include <CLI/CLI.hpp>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "classic/global_names.h"
#include "lib/reduce.h"
#include "rules/calls.h"
#include "rules/dialect.h"
#include "rules/error.h"
#include "rules/format.h"
#include "rules/text.h"
#include "tools/gpgpu-run/display.h"
#include "tools/gpgpu-run/fail.h"

// Set from CMake for the gpgpu-run target; a build without it still says what it is.
#ifndef GPGPU_VERSION
#define GPGPU_VERSION "0.0.0"
#endif

namespace {

// The options whose presence, not only their value, is checked.
struct Given {
  CLI::Option *inputs, *kernel, *kernelFile, *frames, *every, *iterations, *reduceEvery, *stopBelow;
  CLI::Option *glApi, *glInfo;
};

// The library's element names, as a list in a sentence: "float32, float16 or uint8".
std::string elementList() {
  std::vector<std::string> names = gpgpu::elementNames();
  std::string list;
  for (std::size_t i = 0; i < names.size(); i++) {
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return list;
}

// An option that may be given several times, one value each time.
CLI::Option* repeatable(CLI::Option* option) {
  return option->expected(1)->take_all()->allow_extra_args(false);
}

// The options of what the kernel reads and writes besides its arrays, and of reductions.
void declareKernel(CLI::App& app, Options& options, Given& given) {
  repeatable(app.add_option("--param", options.params,
                            "NAME=V or NAME=V1,V2[,V3[,V4]]: a float (vec2, vec3, vec4) uniform"));
  repeatable(app.add_option("--param-int", options.paramInts, "NAME=N: an int uniform"));
  repeatable(app.add_option("--edges", options.edges,
                            "NAME=MODE: what an input reads past its edges: clamp, wrap, mirror "
                            "or zero"));
  repeatable(app.add_option("--resample", options.resample,
                            "NAME: an input sampled over the output's grid, whatever its own"));
  app.add_option("--png-output", options.pngOutput,
                 "NAME: the output --png, --frames and --show take (default: the first)");
  app.add_option("--reduce", options.reduce,
                 "OP: print sum, min or max of each channel of the result (no kernel: the "
                 "input), a uint8 array's in 0..255");
  // Read as two words once parsed: each gets a message of its own.
  given.reduceEvery = app.add_option("--reduce-every",
                                     "with --iterations, print the pass and OP of the first output "
                                     "after every K-th pass")
                          ->type_name("K OP")
                          ->type_size(2)
                          ->expected(1)
                          ->allow_extra_args(false);
  app.add_option("--map", options.map,
                 "BODY: with --reduce-every, reduce this body's result (it may read the outputs)");
  given.stopBelow = app.add_option("--stop-below", options.stopBelow,
                                   "X: end the run after a --reduce-every line whose first value "
                                   "is below X");
  app.set_version_flag("--version", "gpgpu-run " GPGPU_VERSION);
}

// Declares every option, each bound to its field of `options` (--size to
// `size`, read as WxH once parsed).
Given declare(CLI::App& app, Options& options, std::string& size) {
  app.get_formatter()->column_width(30);
  Given given{};
  // Required unless --gl-info, which runs nothing: checked once parsed.
  given.inputs =
      app.add_option("inputs", options.inputs,
                     "NAME=PATH.npy, one or more: the input arrays (none with --gl-info)");
  repeatable(app.add_option("-o,--output", options.outputs,
                            "NAME=PATH.npy[:TYPE]: a result array, of the first input's dtype "
                            "unless TYPE (" +
                                elementList() + ") says; again for more (gl_FragData[i])"));
  given.kernel = app.add_option("-k,--kernel", options.body, "the kernel body, as text");
  given.kernelFile =
      app.add_option("-f,--kernel-file", options.bodyFile, "the kernel body, from a file");
  given.kernel->excludes(given.kernelFile);
  auto* prelude =
      app.add_option("-p,--prelude", options.prelude, "GLSL placed after the uniform declarations");
  app.add_option("--prelude-file", options.preludeFile, "the prelude, from a file")
      ->excludes(prelude);
  app.add_option("--glsl", options.glsl,
                 "VERSION: the GLSL the kernel is written in on the compatibility profile (1.30 "
                 "... 4.60, or newest; default 1.10)");
  app.add_option("--size", size,
                 "WxH: the result's size in texels, of the first input's channels (default: the "
                 "first input's shape)");
  app.add_flag("--timed", options.timed, "run a timed series of passes and print the timing line");
  app.add_flag("--show", options.show, "show the result in a window until a key is pressed");
  given.glApi = app.add_option("--gl-api", options.glApi,
                               "API: the GL of a headless run: compat, core or gles (default: "
                               "GPGPU_GL_API's, else compat)");
  given.glInfo = app.add_flag("--gl-info", options.glInfo,
                              "print the GL a run would get (version, renderer, limits, render "
                              "formats) and exit; needs no inputs");
  app.add_option("--png", options.png,
                 "PATH.png: also write the result as an image, row 0 on top: grey, grey and "
                 "alpha, RGB or RGBA by its channels");
  given.iterations = app.add_option("--iterations", options.iterations,
                                    "N: run the kernel N times (default 1); needs --feedback "
                                    "above 1");
  repeatable(app.add_option("--feedback", options.feedback,
                            "OUT=IN: the input an output goes to before the next pass (IN: the "
                            "one output)"));
  given.frames = app.add_option("--frames", options.framesDir,
                                "DIR: PNGs of the output after passes, as OUTPUT-PASS.png (as "
                                "--png draws them)");
  given.every = app.add_option("--every", options.every,
                               "K: with --frames, after every K-th pass (default 1)");
  app.add_flag("--force", options.force, "replace outputs that are write-protected, as cp -f does");
  app.add_flag_callback(
      "--no-sync", [&options] { options.sync = false; },
      "do not wait for the outputs to reach the disk (each is still renamed into "
      "place whole)");
  declareKernel(app, options, given);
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

// --gl-api's name, by the library's rule, and --gl-info against everything
// else: it prints the GL a run would get and runs nothing, so any input or
// other option would be ignored, and is refused instead.
void checkGl(const CLI::App& app, const Options& options, const Given& given) {
  if (given.glApi->count()) {
    try {
      gpgpu::glApiNamed(options.glApi);
    } catch (const gpgpu::Error& refused) {
      fail("--gl-api " + std::string(refused.what()));
    }
  }
  if (!options.glInfo) return;
  for (const CLI::Option* option : app.get_options()) {
    if (!option->count() || option == given.glInfo || option == given.glApi) continue;
    const char* alone =
        "--gl-info prints the GL a run would get and runs nothing: give it alone or with "
        "--gl-api, without ";
    fail(alone + (option == given.inputs ? std::string("inputs") : option->get_name()));
  }
}

// --iterations, --frames and --every against each other (--feedback
// against the inputs and outputs, once their names are known).
void checkPasses(Options& options, const Given& given) {
  try {
    gpgpu::checkPasses(options.iterations);
  } catch (const gpgpu::Error& refused) {
    fail("--iterations " + std::to_string(options.iterations) + ": " + refused.what());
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

// An op name as the reducer knows it, refused with the library's sentence
// after the option it came with.
void checkOp(const std::string& option, const std::string& op) {
  try {
    gpgpu::reduceOpNamed(op);
  } catch (const gpgpu::Error& refused) {
    fail(option + " " + refused.what());
  }
}

// --reduce, --reduce-every K OP, --map and --stop-below against each other.
void checkReductions(Options& options, const Given& given) {
  if (!options.reduce.empty()) checkOp("--reduce", options.reduce);
  if (!given.reduceEvery->count()) {
    if (!options.map.empty()) fail("--map is given without --reduce-every");
    if (given.stopBelow->count()) fail("--stop-below is given without --reduce-every");
    return;
  }
  const std::string& every = given.reduceEvery->results()[0];
  if (!given.iterations->count()) fail("--reduce-every is given without --iterations");
  char* end = nullptr;
  long k = std::strtol(every.c_str(), &end, 10);
  if (every.empty() || *end || every.find_first_not_of("0123456789") != std::string::npos ||
      k < 1 || k > INT_MAX) {
    fail("--reduce-every " + gpgpu::quoted(every, SHOWN) +
         " is not a whole number of passes, 1 or more");
  }
  options.reduceEvery = int(k);
  options.reduceEveryOp = given.reduceEvery->results()[1];
  checkOp("--reduce-every " + every, options.reduceEveryOp);
  if (options.reduceEvery > options.iterations) {
    fail("--reduce-every " + every + " is more than --iterations " +
         std::to_string(options.iterations) + ": no line would be printed");
  }
  options.stop = given.stopBelow->count() > 0;
  if (options.stop && !std::isfinite(options.stopBelow)) {
    fail("--stop-below " + gpgpu::quoted(given.stopBelow->results()[0], SHOWN) +
         " is not a finite number");
  }
  // The timing line is the time per pass over all N passes.
}

// A run needs a kernel and an output, except that --reduce prints its
// result with no output, and reduces the one input as it stands with no
// kernel either.
void checkKernelAndOutputs(Options& options, const Given& given) {
  options.kernelGiven = given.kernel->count() + given.kernelFile->count() == 1;
  bool kernel = options.kernelGiven;
  if (!kernel && (options.reduce.empty() || !options.outputs.empty())) {
    fail("give the kernel body with --kernel or --kernel-file (see --help)");
  }
  if (options.outputs.empty() && options.reduce.empty()) {
    fail("--output is required (or --reduce, which prints the result's reduction)");
  }
  if (!kernel && options.inputs.size() != 1) {
    fail("--reduce with no kernel reduces one input as it stands, and " +
         std::to_string(options.inputs.size()) + " are given");
  }
  if (!options.outputs.empty()) return;
  for (const auto& [option, given] :
       {std::pair<const char*, bool>{"--feedback", !options.feedback.empty()},
        {"--png", !options.png.empty()},
        {"--png-output", !options.pngOutput.empty()},
        {"--frames", !options.framesDir.empty()},
        {"--show", options.show},
        {"--timed", options.timed},
        {"--reduce-every", options.reduceEvery > 0}}) {
    if (given) fail(std::string(option) + " needs an output (-o NAME=PATH.npy)");
  }
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  CLI::App app{
      "Runs a GLSL kernel body over .npy arrays on the GPU and writes the result as .npy.\n"
      "Arrays are (N,), (H, W) or (H, W, C) with C from 1 to 4, of " +
      elementList() +
      "\n(a kernel reads uint8 as k/255); float64 is read as float32.\n"
      "Each input is bound as `uniform sampler2D NAME` (with `uniform vec2 NAMEScale`, one over\n"
      "its width and height); the body reads them at `location` and writes gl_FragColor."};
  // Each line works as written, pasted into a shell in a folder holding the
  // arrays; the tests run them, and the man page holds them too.
  app.footer(
      "Examples, with x.npy, y.npy and u.npy arrays of one shape:\n"
      "  # element-wise: the sum of two arrays\n"
      "  gpgpu-run x=x.npy y=y.npy -o sum=sum.npy \\\n"
      "      -k ' gl_FragColor = texture2D(x, location) + texture2D(y, location);'\n"
      "  # a parameter: x times 2.5\n"
      "  gpgpu-run x=x.npy -o scaled=scaled.npy --param a=2.5 \\\n"
      "      -k ' gl_FragColor = a * texture2D(x, location);'\n"
      "  # an iterated stencil: 100 passes of a blur along the rows, the edges wrapping\n"
      "  gpgpu-run u=u.npy -o v=v.npy --iterations 100 --feedback u --edges u=wrap \\\n"
      "      -k ' vec2 d = vec2(uScale.x, 0.0); gl_FragColor = (texture2D(u, location - d)\n"
      "           + texture2D(u, location) + texture2D(u, location + d)) / 3.0;'\n"
      "  # a reduction: each channel's sum of x times y, printed\n"
      "  gpgpu-run x=x.npy y=y.npy --reduce sum \\\n"
      "      -k ' gl_FragColor = texture2D(x, location) * texture2D(y, location);'\n"
      "  # the GL a run gets here: its version, renderer, limits and render formats\n"
      "  gpgpu-run --gl-info");
  Options options;
  std::string size;
  Given given = declare(app, options, size);
  if (argc == 1) {
    // The bare command: what a call looks like, before any option's rules.
    std::fprintf(stderr,
                 "usage: gpgpu-run NAME=PATH.npy... -k BODY [-o [NAME=]PATH.npy]... [options]\n"
                 "  e.g. gpgpu-run x=x.npy -o scaled.npy --param a=2.5 \\\n"
                 "           -k ' gl_FragColor = a * texture2D(x, location);'\n"
                 "gpgpu-run --help gives every option and more examples; gpgpu-run --gl-info "
                 "the GL it gets.\n");
    std::exit(2);
  }
  try {
    app.parse(argc, argv);
    if (!options.glInfo && options.inputs.empty()) throw CLI::RequiredError("inputs");
  } catch (const CLI::CallForHelp& help) {
    // Nothing has been made yet that an early exit would leave behind.
    std::exit(app.exit(help));
  } catch (const CLI::CallForVersion& version) {
    std::exit(app.exit(version));
  } catch (const CLI::ParseError& error) {
    fail(gpgpu::quoted(error.what(), SHOWN) + " (see --help)");
  }
  checkGl(app, options, given);
  if (options.glInfo) return options;
  checkPasses(options, given);
  checkReductions(options, given);
  checkKernelAndOutputs(options, given);
  // Only --show needs a window; everything else runs headless.
  if (options.show && !options.glApi.empty()) {
    try {
      gpgpu::checkWindowApi(gpgpu::glApiNamed(options.glApi));
    } catch (const gpgpu::Error& refused) {
      fail("--gl-api " + options.glApi + " with --show: " + refused.what());
    }
  }
  if (options.show) {
    std::string problem = displayError();
    if (!problem.empty()) fail("--show: " + problem);
  }
  if (!size.empty() && !parseSize(size, options.width, options.height)) {
    fail("--size " + gpgpu::quoted(size, SHOWN) + " is not WxH with two positive whole numbers");
  }
  return options;
}

void chooseRendererThreads(int width, int height) {
  if (std::getenv("LP_NUM_THREADS")) return;  // the user's choice stands
  // Measured on 15 cores, iterated: at 64 x 64 a pass took 0.023 ms with no
  // thread (the calling thread draws), 0.08 ms with one, 0.26 ms with 15
  // (the library's rule has the rest). The count is asked for even where it
  // is a thread a core: the size is known before the context is made, and
  // an adaptive one would be made again at the first input.
  gpgpu::requestRendererThreads(gpgpu::rendererThreadsFor(width, height));
}
