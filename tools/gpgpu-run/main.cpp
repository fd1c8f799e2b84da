// gpgpu-run: runs a GLSL kernel body over .npy arrays on the GPU and writes
// the result as .npy, without writing C++.
//
// Everything that can be checked without GL is checked before the GL context
// opens, by the library's own rules where it has them (names, bodies,
// parameters, grids), and the kernels are built before any data is read;
// every bad input gets one line on standard error and status 2. A toolkit
// error of another kind (a body that does not build, a GL that lacks
// something) ends the run with its report on standard error and status 1;
// standard output carries only what the run prints on purpose. The
// outputs are written beside their final paths and renamed into place only
// once the run has succeeded, several of them all or none (safe_write.h);
// temporary files are removed on every exit, SIGINT, SIGTERM and SIGHUP
// included.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classic/fatal.h"
#include "classic/show.h"
#include "classic/view.h"
#include "rules/error.h"
#include "tools/gpgpu-run/fail.h"
#include "tools/gpgpu-run/inputs.h"
#include "tools/gpgpu-run/options.h"
#include "tools/gpgpu-run/outputs.h"
#include "tools/gpgpu-run/run.h"
#include "tools/gpgpu-run/safe_write.h"

namespace {

// llvmpipe fills every new texture's storage when it is made, so each 4 KiB
// page of it is faulted in one at a time: for a 64 MiB array that is about
// 45 ms of the 52 ms its first upload takes, against 7 ms to upload into
// storage already touched. glibc's malloc asks the kernel for transparent
// huge pages when the tunable below is set at start-up, which takes most of
// that cost away; the tool sets it and starts itself again, once.
void preferHugePages(char** argv) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.hugetlb")) return;
  std::string value = "glibc.malloc.hugetlb=1";
  if (tunables && *tunables) value = std::string(tunables) + ":" + value;
  if (setenv("GLIBC_TUNABLES", value.c_str(), 1) == 0) execv("/proc/self/exe", argv);
  // Where that fails the run simply goes on without huge pages.
}

// The run itself, from the command line to the files in place.
void run(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  if (options.glInfo) {
    printGlInfo(options);
    checkStandardOutput();
    return;
  }
  Inputs inputs = checkInputs(options);
  Targets targets = checkTargets(options, inputs);
  std::unique_ptr<gpgpu::Context> context = openContext(options, inputs);
  RunKernels kernels = buildKernels(*context, options, inputs);
  RunArrays arrays;
  arrays.inputs = uploadInputs(*context, inputs);
  makeOutputs(*context, inputs, kernels, arrays);
  runPasses(options, inputs, kernels, arrays, targets.frames);
  arrays.inputs.clear();  // the inputs' GPU memory is not needed for the read-back

  checkStandardOutput();
  std::vector<gpgpu::Array*> outputs;
  for (auto& output : arrays.outputs) outputs.push_back(output.get());
  writeResults(outputs, inputs, targets);
  if (options.show) {
    gpgpu::Array& shown = *outputs[inputs.picture];
    showArray(&shown, shown.name.c_str());
  }
  checkStandardOutput();
}

}  // namespace

int main(int argc, char** argv) {
  preferHugePages(argv);
  gpgpu::fatalToolName = "gpgpu-run";
  reportErrorsOurselves();
  removeTemporariesOnExit();
  // A failed write to standard output is seen as a failed call, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Caught here, the run unwound: the kernels, arrays and GL context are
  // gone before the report, and the temporaries at exit.
  try {
    run(argc, argv);
  } catch (const gpgpu::Error& error) {
    return reportError(error);
  } catch (const Failure& failure) {
    return reportFailure(failure);
  }
  return 0;
}
