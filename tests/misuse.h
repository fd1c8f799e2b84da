#pragma once

#include <functional>
#include <string>

#include "rules/error.h"

// The sentence a call refuses with as MISUSE, the kind and sentence of any
// other Error, or "no error": one string a table of cases compares.
inline std::string misuseOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const gpgpu::Error& error) {
    if (error.kind() != gpgpu::ErrorKind::MISUSE) {
      return "not MISUSE: " + std::string(error.what());
    }
    return error.what();
  }
  return "no error";
}
