#include "classic/fatal.h"

#include <GL/glew.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "rules/error.h"

// The fatal report apart from the Error class: it drains GL before the
// process ends, and the rules (names, bodies, errors) link no GL library.

namespace gpgpu {

const char* fatalToolName = nullptr;

namespace {

std::terminate_handler previousHandler = nullptr;

void tellTool(const std::string& reason) {
  if (!fatalToolName) return;
  std::cout << std::flush;
  std::fprintf(stderr, "%s: %s\n", fatalToolName, reason.c_str());
}

// Work still queued in the renderer would be flushed by the window system's
// exit handler, after Mesa's compiler has already been torn down (llvmpipe
// then crashes): finish it while everything is alive. Without a current
// context glFinish does nothing.
[[noreturn]] void exitFatally() {
  glFinish();
  std::exit(1);
}

[[noreturn]] void onTerminate() {
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const Error& error) {
      if (error.kind() == ErrorKind::BUILD) {
        if (fatalToolName) {
          std::cout << error.report() << std::endl << std::endl;
          tellTool(error.what() + std::string("; the shader's text and the compiler's log are on "
                                              "standard output"));
          exitFatally();
        }
        fatalError(error.report());
      }
      fatalLine(error.what());
    } catch (...) {
    }
  }
  // Not ours: the handler that was there before, or std::terminate's own end.
  if (previousHandler) previousHandler();
  std::abort();
}

}  // namespace

void installFatalReports() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  previousHandler = std::set_terminate(onTerminate);
}

}  // namespace gpgpu

// The fatal reports themselves: what an uncaught Error ends the process with.
// Only the terminate handler above calls them; nothing else in the library
// exits or reads standard input.

void fatalLine(const std::string& line) {
  std::cout << "Error!  " << line << "\n" << std::flush;
  gpgpu::tellTool(line);
  gpgpu::exitFatally();
}

void fatalError(const std::string& message) {
  std::cout << message << std::endl << std::endl;
  std::cout << "Press ENTER to quit ";
  // Only a person at a terminal can press it: a program whose input is a
  // pipe that stays open (a server, a headless job) must not hang here. Input
  // that ends or fails before a line feed ends the wait too.
  if (isatty(STDIN_FILENO)) {
    int c;
    do {
      c = std::cin.get();
    } while (std::cin && c != '\n');
  } else {
    std::cout << std::flush;
  }
  gpgpu::exitFatally();
}
