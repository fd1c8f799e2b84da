#include "tools/gpgpu-run/fail.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "glsl/error.h"
#include "tools/gpgpu-run/progress.h"

void warn(const std::string& note) {
  hideProgress();
  std::fprintf(stderr, "gpgpu-run: %s\n", note.c_str());
}

void fail(const std::string& reason) {
  warn(reason);
  std::exit(BAD_INPUT);
}

namespace {

std::terminate_handler toolkitReport = nullptr;

// A terminate handler rather than a catch: an error left to the toolkit's
// report meets it with nothing unwound, the GL context still current.
[[noreturn]] void onUncaught() {
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const gpgpu::Error& error) {
      if (error.kind() == gpgpu::ErrorKind::MISUSE) fail(error.what());
    } catch (...) {
    }
  }
  if (toolkitReport) toolkitReport();
  std::abort();
}

}  // namespace

void refuseMisuse() {
  gpgpu::installFatalReports();
  toolkitReport = std::set_terminate(onUncaught);
}

std::unique_ptr<float[]> hostFloats(std::size_t count, const std::string& what) {
  double bytes = double(count) * sizeof(float);
  double memory = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
  float* room = bytes < memory ? new (std::nothrow) float[count] : nullptr;
  if (!room) {
    fail("cannot allocate " + std::to_string(std::llround(bytes / (1 << 20))) + " MiB for " + what +
         " (this machine has " + std::to_string(std::llround(memory / (1 << 20))) + " MiB)");
  }
  return std::unique_ptr<float[]>(room);
}
