#include "tools/gpgpu-run/fail.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "classic/fatal.h"
#include "rules/error.h"
#include "tools/gpgpu-run/progress.h"

void warn(const std::string& note) {
  hideProgress();
  std::fprintf(stderr, "gpgpu-run: %s\n", note.c_str());
}

void fail(const std::string& reason) { throw Failure{reason, BAD_INPUT}; }

int reportFailure(const Failure& failure) {
  warn(failure.reason);
  return failure.status;
}

int reportError(const gpgpu::Error& error) {
  if (error.kind() == gpgpu::ErrorKind::MISUSE) return reportFailure({error.what(), BAD_INPUT});
  hideProgress();
  // The build report (the whole shader and GL's log) first, so that the
  // line naming the body's own line is the last one seen.
  if (error.kind() == gpgpu::ErrorKind::BUILD) {
    std::fprintf(stderr, "%s\n\n", error.report().c_str());
  }
  std::fprintf(stderr, "gpgpu-run: %s\n", error.what());
  return FAILED;
}

namespace {

std::terminate_handler toolkitReport = nullptr;

// An error that escapes main's catch (through a noexcept function) still
// gets gpgpu-run's report, never the toolkit's on standard output.
[[noreturn]] void onUncaught() {
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const gpgpu::Error& error) {
      std::exit(reportError(error));
    } catch (const Failure& failure) {
      std::exit(reportFailure(failure));
    } catch (...) {
    }
  }
  if (toolkitReport) toolkitReport();
  std::abort();
}

}  // namespace

void reportErrorsOurselves() {
  gpgpu::installFatalReports();
  toolkitReport = std::set_terminate(onUncaught);
}

std::unique_ptr<unsigned char[]> hostBytes(std::size_t bytes, const std::string& what) {
  double memory = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
  unsigned char* room = double(bytes) < memory ? new (std::nothrow) unsigned char[bytes] : nullptr;
  if (!room) {
    fail("cannot allocate " + std::to_string(std::llround(double(bytes) / (1 << 20))) +
         " MiB for " + what + " (this machine has " +
         std::to_string(std::llround(memory / (1 << 20))) + " MiB)");
  }
  return std::unique_ptr<unsigned char[]>(room);
}
