#include "tools/gpgpu-run/safe_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

#include "glsl/text.h"
#include "tools/gpgpu-run/fail.h"

using gpgpu::quoted;

namespace {

// Temporary files being written, kept where a signal handler can read them
// (fixed arrays, the count raised only once a path is complete). A run
// writes its outputs (as many as GL draws at once, 8 on most) and a PNG.
constexpr int MAX_TEMPORARIES = 16;
char temporaries[MAX_TEMPORARIES][PATH_MAX + 1];
volatile std::sig_atomic_t temporaryCount = 0;

void removeTemporaries() {
  for (int i = 0; i < temporaryCount; i++) {
    if (temporaries[i][0]) unlink(temporaries[i]);
  }
}

// Removes what is half written, then dies of the signal as it would have.
void onSignal(int signal) {
  removeTemporaries();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Records a temporary file's path where the signal handler finds it, in a
// free slot (one whose first byte is zero). The first byte is written last,
// so the handler never sees half a path.
int recordTemporary(const std::string& path) {
  int slot = 0;
  while (slot < temporaryCount && temporaries[slot][0]) slot++;
  if (slot == MAX_TEMPORARIES || path.size() > PATH_MAX) {
    fail("too many files at once");
  }
  std::memcpy(temporaries[slot] + 1, path.c_str() + 1, path.size());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  temporaries[slot][0] = path[0];
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (slot == temporaryCount) temporaryCount = slot + 1;
  return slot;
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// A new file beside `output` under a short name of our own, which keeps
// within NAME_MAX whatever the output's name; O_EXCL with mode 0666 lets the
// kernel apply the umask. Returns its descriptor; `slot` holds its path.
int createBeside(const OutputPath& output, int& slot) {
  std::string folder = directoryOf(output.path);
  std::random_device random;
  int fd = -1;
  std::string temporary;
  for (int attempt = 0; fd < 0 && attempt < 100; attempt++) {
    temporary = folder + "/.gpgpu-run-" + std::to_string(getpid()) + "-" +
                std::to_string(random() % 1000000);
    if (temporary.size() > PATH_MAX) break;
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail("cannot create a file beside " + quoted(output.shown, SHOWN));
  slot = recordTemporary(temporary);
  return fd;
}

}  // namespace

void removeTemporariesOnExit() {
  std::atexit(removeTemporaries);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, onSignal);
}

OutputPath checkOutput(const std::string& given, const char* what) {
  OutputPath out;
  out.shown = given;
  out.path = given;
  std::string named = std::string(what) + " " + quoted(given, SHOWN);
  if (given.empty() || given.back() == '/') fail(named + " names no file");
  struct stat info;
  if (stat(given.c_str(), &info) == 0) {
    // Never replace a device, a FIFO or a folder with a regular file.
    if (!S_ISREG(info.st_mode)) fail(named + " exists and is not a regular file");
    char resolved[PATH_MAX];
    if (!realpath(given.c_str(), resolved)) fail(named + " cannot be resolved");
    out.path = resolved;
    out.exists = true;
    out.info = info;
  } else if (errno != ENOENT) {
    fail(named + " cannot be examined");
  }
  std::string folder = directoryOf(out.path);
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      access(folder.c_str(), W_OK | X_OK) != 0) {
    fail(named + ": its folder " + quoted(folder, SHOWN) + " does not exist or cannot be written");
  }
  if (baseName(out.path).size() > NAME_MAX) fail(named + ": its name is too long");
  // A canonical path, so that two outputs naming one file are found out.
  char resolved[PATH_MAX];
  if (!out.exists && realpath(folder.c_str(), resolved)) {
    out.path =
        std::string(resolved) + (std::string(resolved) == "/" ? "" : "/") + baseName(out.path);
  }
  return out;
}

bool sameFile(const OutputPath& a, const OutputPath& b) {
  if (a.path == b.path) return true;
  return a.exists && b.exists && a.info.st_dev == b.info.st_dev && a.info.st_ino == b.info.st_ino;
}

OutputFiles::~OutputFiles() {
  for (const File& file : files) {
    if (temporaries[file.slot][0]) unlink(temporaries[file.slot]);
    temporaries[file.slot][0] = '\0';
  }
}

void OutputFiles::add(const OutputPath& output, const std::function<bool(int)>& write) {
  int slot = 0;
  int fd = createBeside(output, slot);
  files.push_back({output, slot});
  bool ok = true;
  if (output.exists) {
    // The replaced file's permission bits, and its owner where we may set it.
    ok = fchmod(fd, output.info.st_mode & 07777) == 0;
    if (geteuid() == 0 && fchown(fd, output.info.st_uid, output.info.st_gid) != 0) ok = false;
  }
  ok = ok && write(fd);
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) fail("cannot write " + quoted(output.shown, SHOWN) + " (" + std::strerror(errno) + ")");
}

void OutputFiles::commit() {
  for (const File& file : files) {
    if (rename(temporaries[file.slot], file.output.path.c_str()) != 0) {
      fail("cannot replace " + quoted(file.output.shown, SHOWN) + " (" + std::strerror(errno) +
           ")");
    }
    temporaries[file.slot][0] = '\0';
  }
}

void writeNow(const OutputPath& output, const std::function<bool(int)>& write) {
  OutputFiles files;
  files.add(output, write);
  files.commit();
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size) {
    ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= std::size_t(n);
  }
  return true;
}
