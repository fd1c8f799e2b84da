/*
 * Remembers one process id and compares it with the caller's to detect a fork.
 */
#include "gl/fork.h"

#include <unistd.h>

namespace gpgpu {
namespace {
pid_t maker = 0;
}  // namespace

void noteGlProcess() { maker = getpid(); }

bool glInherited() { return maker != 0 && maker != getpid(); }

long glProcess() { return long(maker); }

}  // namespace gpgpu
