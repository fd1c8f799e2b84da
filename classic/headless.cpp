/*
 * Acquires a headless context and pins it, turning a gpgpu::Error into the returned reason text.
 */
#include "classic/headless.h"

#include "classic/fatal.h"
#include "gl/context.h"
#include "rules/error.h"

std::string initHeadless() {
  gpgpu::installFatalReports();
  try {
    gpgpu::pinHeadless(gpgpu::acquireGl(gpgpu::HEADLESS));
    return "";
  } catch (const gpgpu::Error& error) {
    return error.what();
  }
}
