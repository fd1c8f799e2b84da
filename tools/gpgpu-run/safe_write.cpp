#include "tools/gpgpu-run/safe_write.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "rules/text.h"
#include "tools/gpgpu-run/fail.h"

using gpgpu::quoted;

namespace {

// Temporary files being written, kept where a signal handler can read them
// (fixed arrays, a slot's first byte written last). A run writes its outputs
// (as many as GL draws at once, 8 on most) and a PNG.
constexpr int MAX_TEMPORARIES = 16;
char temporaries[MAX_TEMPORARIES][PATH_MAX + 1];
volatile std::sig_atomic_t temporaryCount = 0;

// Every signal that ends a process by default and comes from outside it (a
// user, kill, timeout, a closed terminal, the limits of ulimit and
// setitimer); SIGPIPE the tool ignores.
constexpr int HANDLED[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                           SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

// The handler runs on the main thread only, the one thread that makes and
// records temporaries, so that blocking the signals there (see
// createBeside) keeps it away while a file exists unrecorded.
pthread_t mainThread;

// For tests only: GPGPU_RUN_TEST_RAISE=N makes the run raise signal N on
// itself the moment it has created a temporary file and before it has
// recorded it, the one moment a signal could otherwise leave it behind.
int raiseOnCreate = 0;

// For tests only: GPGPU_RUN_TEST_AT_RENAME=K:N makes a run of several
// outputs raise signal N on itself just before its K-th rename (K one more
// than the outputs: after the last, before the journal goes), and K:fail
// makes the K-th rename fail as a full disk would.
int atRename = 0;
int atRenameSignal = 0;  // 0 with atRename: the rename fails

void removeTemporaries() {
  for (int i = 0; i < temporaryCount; i++) {
    if (temporaries[i][0]) unlink(temporaries[i]);
  }
}

// Removes what is half written, then dies of the signal as it would have.
// Another thread that gets a signal sent to the process (the GL driver's
// threads block them all, a later driver's might not) passes it on.
void onSignal(int signal) {
  if (!pthread_equal(pthread_self(), mainThread)) {
    pthread_kill(mainThread, signal);
    return;
  }
  removeTemporaries();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The handled signals held back while a temporary is created and recorded:
// one that comes meanwhile is delivered once it is recorded, and the handler
// finds it.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : HANDLED) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// A free slot for a temporary's path (one whose first byte is zero), found
// before the file is made: a run that has none makes no file.
int freeSlot() {
  int slot = 0;
  while (slot < temporaryCount && temporaries[slot][0]) slot++;
  if (slot == MAX_TEMPORARIES) fail("too many files at once");
  return slot;
}

// Records a temporary file's path in `slot`, where the signal handler finds
// it. The handled signals are held meanwhile; the first byte still goes
// last, so that a slot holds a whole path or none at every moment.
void recordTemporary(int slot, const std::string& path) {
  std::memcpy(temporaries[slot] + 1, path.c_str() + 1, path.size());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  temporaries[slot][0] = path[0];
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (slot == temporaryCount) temporaryCount = slot + 1;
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

// Why a path the kernel found too long (ENAMETOOLONG) is: a name in it, or
// the whole of it.
std::string whyTooLong(const std::string& path) {
  if (baseName(path).size() > NAME_MAX) {
    return "its name is " + std::to_string(baseName(path).size()) + " bytes, more than the " +
           std::to_string(NAME_MAX) + " a file name may have";
  }
  if (path.size() >= PATH_MAX) {
    return "its path is " + std::to_string(path.size()) + " bytes, more than the " +
           std::to_string(PATH_MAX - 1) + " a path may have";
  }
  return "a folder's name in its path is more than the " + std::to_string(NAME_MAX) +
         " bytes a name may have";
}

// The file a path names when it does not exist: itself, or what the
// symbolic link it is names, link after link (as open would follow them)
// until a name that does not exist.
std::string missingTarget(std::string path, const std::string& named) {
  for (int links = 0; links < 40; links++) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      if (errno == ENAMETOOLONG) {
        fail(named + " links to " + quoted(path, SHOWN) + ": " + whyTooLong(path));
      }
      fail(named + " cannot be examined (" + std::strerror(errno) + ")");
    }
    if (!S_ISLNK(info.st_mode)) break;
    std::string target(std::size_t(info.st_size) + 1, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || std::size_t(n) >= target.size()) break;
    target.resize(std::size_t(n));
    path = target[0] == '/' ? target : directoryOf(path) + "/" + target;
  }
  // A loop, or a link changing under us: stat saw no file, and none is found.
  fail(named + " cannot be examined (its links lead nowhere)");
}

// The mode bits as chmod takes them: 0444, 6755.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// A new file beside `output` under a short name of our own, which keeps
// within NAME_MAX whatever the output's name; O_EXCL with mode 0666 lets the
// kernel apply the umask. Returns its descriptor; `slot` holds its path. The
// handled signals wait from before the file exists until it is recorded.
int createBeside(const OutputPath& output, int& slot) {
  std::string folder = directoryOf(output.path);
  std::random_device random;
  SignalsHeld held;
  slot = freeSlot();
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
  if (raiseOnCreate) std::raise(raiseOnCreate);
  recordTemporary(slot, temporary);
  return fd;
}

// The file being written by OutputFiles::add, when it is to be synced: how
// much has been written, and up to where the disk has been asked to write
// it. Asked a few MiB at a time, in whole pages, so that a page is not sent
// to the disk while its end is still to be written.
struct Writeback {
  int fd = -1;
  off_t written = 0, started = 0;
} writeback;
constexpr std::size_t WRITEBACK_STEP = std::size_t(4) << 20;

void startWriteback(std::size_t n) {
  writeback.written += off_t(n);
  off_t whole = writeback.written / 4096 * 4096;
  if (whole - writeback.started < off_t(WRITEBACK_STEP)) return;
  // Only a start: an error shows in the fsync that follows.
  sync_file_range(writeback.fd, writeback.started, whole - writeback.started,
                  SYNC_FILE_RANGE_WRITE);
  writeback.started = whole;
}

// A file as the kernel knows it, whatever its names. An output that does
// not exist yet has none, and is known by its canonical path only.
using FileId = std::pair<dev_t, ino_t>;
FileId idOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// Puts the new file `temporary` in the place of `output`. An output not to
// be synced that replaces a file is swapped with it, and the replaced file
// then removed: a rename onto an existing file makes ext4 (auto_da_alloc)
// write the new file's data to disk at once, the wait --no-sync is there to
// skip (43 of the 263 ms of a 2048 x 2048 job here, against 4 ms swapped).
// Either way the name holds the old file or the new one, whole.
bool putInPlace(const char* temporary, const OutputPath& output) {
  const char* path = output.path.c_str();
  if (!output.sync && output.exists &&
      renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
    if (unlink(temporary) == 0) return true;
    // Not a file we can remove (it changed since it was checked): as it was.
    int error = errno;
    renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_EXCHANGE);
    errno = error;
    return false;
  }
  return rename(temporary, path) == 0;
}

}  // namespace

void removeTemporariesOnExit() {
  mainThread = pthread_self();
  if (const char* test = std::getenv("GPGPU_RUN_TEST_RAISE")) raiseOnCreate = std::atoi(test);
  if (const char* test = std::getenv("GPGPU_RUN_TEST_AT_RENAME")) {
    const char* colon = std::strchr(test, ':');
    atRename = std::atoi(test);
    atRenameSignal = colon && std::strcmp(colon + 1, "fail") != 0 ? std::atoi(colon + 1) : 0;
  }
  std::atexit(removeTemporaries);
  for (int signal : HANDLED) std::signal(signal, onSignal);
}

OutputPath checkOutput(const std::string& given, const char* what, const WriteMode& mode) {
  OutputPath out;
  out.shown = given;
  out.path = given;
  out.what = what;
  out.role = "the " + out.what + " file";
  out.sync = mode.sync;
  std::string named = out.what + " " + quoted(given, SHOWN);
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
    // As cp does: a file we may not write to is kept unless we are told to
    // replace it (root may write to any).
    if (!mode.force && faccessat(AT_FDCWD, resolved, W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM)) {
      fail(named + " is write-protected (mode " + octal(info.st_mode) + "): --force replaces it");
    }
  } else if (errno == ENOENT) {
    out.path = missingTarget(given, named);
    if (out.path.back() == '/') {
      fail(named + " links to " + quoted(out.path, SHOWN) + ", which names no file");
    }
  } else if (errno == ENAMETOOLONG) {
    fail(named + ": " + whyTooLong(given));
  } else {
    fail(named + " cannot be examined (" + std::strerror(errno) + ")");
  }
  std::string folder = directoryOf(out.path);
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      access(folder.c_str(), W_OK | X_OK) != 0) {
    fail(named + ": its folder " + quoted(folder, SHOWN) + " does not exist or cannot be written");
  }
  if (baseName(out.path).size() > NAME_MAX) fail(named + ": " + whyTooLong(out.path));
  // A canonical path, so that two outputs naming one file are found out.
  char resolved[PATH_MAX];
  if (!out.exists && realpath(folder.c_str(), resolved)) {
    out.path =
        std::string(resolved) + (std::string(resolved) == "/" ? "" : "/") + baseName(out.path);
  }
  return out;
}

void refuseClashes(const std::vector<const OutputPath*>& outputs,
                   const std::vector<ReadFile>& reads) {
  std::map<FileId, const ReadFile*> read;
  for (const ReadFile& file : reads) read.emplace(idOf(file.info), &file);
  // Maps, not a comparison of every pair: there may be a frame for each of
  // thousands of passes.
  std::map<std::string, const OutputPath*> byPath;
  std::map<FileId, const OutputPath*> byId;
  for (const OutputPath* output : outputs) {
    std::string named = output->what + " " + quoted(output->shown, SHOWN);
    auto path = byPath.emplace(output->path, output);
    const OutputPath* earlier = path.second ? nullptr : path.first->second;
    if (!earlier && output->exists) {
      auto id = byId.emplace(idOf(output->info), output);
      if (!id.second) earlier = id.first->second;
    }
    if (earlier && earlier->what == output->what) {
      fail(named + " is also the file of another " + output->what);
    }
    if (earlier) fail(named + " is " + earlier->role + " itself");
    if (!output->exists) continue;
    auto input = read.find(idOf(output->info));
    if (input != read.end() && !(input->second->array && output->mayBeInput)) {
      fail(named + " would replace " + input->second->role + ", which the run reads");
    }
  }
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
    // The replaced file's owner where we may set it, then its mode: a change
    // of owner clears the set-user-ID and set-group-ID bits.
    if (geteuid() == 0 && fchown(fd, output.info.st_uid, output.info.st_gid) != 0) ok = false;
    ok = ok && fchmod(fd, output.info.st_mode & 07777) == 0;
  }
  if (output.sync) writeback = {fd, 0, 0};
  ok = ok && write(fd);
  writeback = {};
  ok = ok && (!output.sync || fsync(fd) == 0);
  ok = close(fd) == 0 && ok;
  if (!ok) fail("cannot write " + quoted(output.shown, SHOWN) + " (" + std::strerror(errno) + ")");
}

namespace {

// The renames on disk too, each folder once (0.4 ms here). A folder we may
// not read cannot be opened to be synced; file systems that cannot sync a
// folder say EINVAL. Returns the folder that failed, or "".
std::string syncFolders(const std::set<std::string>& folders, int& error) {
  for (const std::string& folder : folders) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    error = errno;
    close(fd);
    if (!ok) return folder;
  }
  return "";
}

void failFolderSync(const std::string& folder, int error) {
  fail("the outputs are in place but their folder " + quoted(folder, SHOWN) +
       " could not be synced (" + std::strerror(error) + ")");
}

// The journal of a run that replaces several outputs: one copy beside each
// output, under a name made from the output's path, so that any later run
// that writes one of them finds it. It lists, for each output, its path, the
// complete new file waiting beside it, a second link to the file it
// replaces (none where there was none, or where the file system has no
// links) and the two files' inode numbers. Each field is its length in
// decimal, a colon and its bytes, so that any name fits.
std::string journalOf(const std::string& output) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : output) hash = (hash ^ c) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, "/.gpgpu-run-journal-%016llx", (unsigned long long)hash);
  return directoryOf(output) + name;
}

// The first line, then the process that writes it, whose journal it stays
// while that process lives.
constexpr const char* JOURNAL_HEADER = "gpgpu-run journal 1\n";

struct JournalEntry {
  std::string path, temporary, kept;
  unsigned long long temporaryInode = 0, replacedInode = 0;
};

std::string field(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

std::string journalText(const std::vector<JournalEntry>& entries) {
  std::string text = JOURNAL_HEADER + field(std::to_string(getpid())) + "\n";
  for (const JournalEntry& entry : entries) {
    text += field(entry.path) + field(entry.temporary) + field(entry.kept) +
            field(std::to_string(entry.temporaryInode)) +
            field(std::to_string(entry.replacedInode)) + "\n";
  }
  return text;
}

bool readField(const std::string& text, std::size_t& at, std::string& out) {
  std::size_t colon = text.find(':', at);
  if (colon == std::string::npos || colon == at || colon - at > 6) return false;
  std::size_t size = 0;
  for (std::size_t i = at; i < colon; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    size = size * 10 + std::size_t(text[i] - '0');
  }
  if (text.size() - colon - 1 < size) return false;
  out = text.substr(colon + 1, size);
  at = colon + 1 + size;
  return true;
}

bool parseJournal(const std::string& text, pid_t& writer, std::vector<JournalEntry>& entries) {
  std::string header = JOURNAL_HEADER, pid;
  if (text.compare(0, header.size(), header) != 0) return false;
  std::size_t at = header.size();
  if (!readField(text, at, pid) || at >= text.size() || text[at++] != '\n') return false;
  writer = pid_t(std::strtol(pid.c_str(), nullptr, 10));
  while (at < text.size()) {
    JournalEntry entry;
    std::string temporaryInode, replacedInode;
    if (!readField(text, at, entry.path) || !readField(text, at, entry.temporary) ||
        !readField(text, at, entry.kept) || !readField(text, at, temporaryInode) ||
        !readField(text, at, replacedInode) || at >= text.size() || text[at] != '\n') {
      return false;
    }
    at++;
    entry.temporaryInode = std::strtoull(temporaryInode.c_str(), nullptr, 10);
    entry.replacedInode = std::strtoull(replacedInode.c_str(), nullptr, 10);
    entries.push_back(entry);
  }
  return !entries.empty();
}

// Writes every copy of the journal, synced when `sync`; false (errno set) if
// one could not be.
bool writeJournal(const std::vector<JournalEntry>& entries, bool sync) {
  std::string text = journalText(entries);
  for (const JournalEntry& entry : entries) {
    std::string path = journalOf(entry.path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, text.data(), text.size()) && (!sync || fsync(fd) == 0);
    int error = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
      errno = error;
      return false;
    }
  }
  return true;
}

void removeJournal(const std::vector<JournalEntry>& entries) {
  for (const JournalEntry& entry : entries) {
    if (!entry.kept.empty()) unlink(entry.kept.c_str());
  }
  for (const JournalEntry& entry : entries) unlink(journalOf(entry.path).c_str());
}

void atRenameHook(int k) {
  if (atRename == k && atRenameSignal) std::raise(atRenameSignal);
}

}  // namespace

void OutputFiles::commit() {
  std::set<std::string> folders;
  for (const File& file : files) {
    if (file.output.sync) folders.insert(directoryOf(file.output.path));
  }
  if (files.size() < 2) {
    for (const File& file : files) {
      if (!putInPlace(temporaries[file.slot], file.output)) {
        fail("cannot replace " + quoted(file.output.shown, SHOWN) + " (" + std::strerror(errno) +
             ")");
      }
      temporaries[file.slot][0] = '\0';
    }
    int error = 0;
    std::string failed = syncFolders(folders, error);
    if (!failed.empty()) failFolderSync(failed, error);
    return;
  }
  commitAll(folders);
}

// Several outputs are replaced all or none. The handled signals wait from
// before the first rename until the journal is gone, so that one sent
// meanwhile ends the run once every output is new; what no signal handler
// sees (SIGKILL, a crash, a power cut) leaves the journal, and the next run
// that writes any of these outputs finishes the renames first
// (finishInterruptedWrites). A rename that fails puts back what the renames
// before it replaced, from the second links made beforehand.
void OutputFiles::commitAll(const std::set<std::string>& folders) {
  SignalsHeld held;
  bool sync = !folders.empty();
  std::vector<JournalEntry> entries;
  for (const File& file : files) {
    JournalEntry entry{file.output.path, temporaries[file.slot], "", 0, 0};
    struct stat info;
    if (stat(entry.temporary.c_str(), &info) == 0) entry.temporaryInode = info.st_ino;
    if (file.output.exists && lstat(file.output.path.c_str(), &info) == 0) {
      entry.replacedInode = info.st_ino;
      std::string kept = entry.temporary + "-was";
      if (link(file.output.path.c_str(), kept.c_str()) == 0) {
        entry.kept = kept;
      } else if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
        int error = errno;
        entries.push_back(entry);
        removeJournal(entries);
        fail("cannot keep the file " + quoted(file.output.shown, SHOWN) +
             " replaces while the outputs are replaced (" + std::strerror(error) +
             "): every output is as it was");
      }
    }
    entries.push_back(entry);
  }
  std::set<std::string> journalFolders;
  for (const JournalEntry& entry : entries) journalFolders.insert(directoryOf(entry.path));
  int error = 0;
  bool written = writeJournal(entries, sync);
  if (!written) error = errno;
  if (written && sync && !syncFolders(journalFolders, error).empty()) written = false;
  if (!written) {
    removeJournal(entries);
    fail("cannot write the journal of the outputs (" + std::string(std::strerror(error)) +
         "): every output is as it was");
  }
  for (std::size_t i = 0; i < files.size(); i++) {
    const File& file = files[i];
    atRenameHook(int(i) + 1);
    bool failed = atRename == int(i) + 1 && !atRenameSignal;
    if (failed) errno = ENOSPC;
    if (failed || !putInPlace(temporaries[file.slot], file.output)) {
      error = errno;
      // Back as they were, the last replaced first.
      bool undone = true;
      for (std::size_t j = i; j-- > 0;) {
        const JournalEntry& entry = entries[j];
        bool back = !entry.kept.empty()        ? rename(entry.kept.c_str(), entry.path.c_str()) == 0
                    : entry.replacedInode == 0 ? unlink(entry.path.c_str()) == 0
                                               : false;
        undone = undone && back;
      }
      std::string why =
          "cannot replace " + quoted(file.output.shown, SHOWN) + " (" + std::strerror(error) + ")";
      if (undone) {
        syncFolders(folders, error);
        removeJournal(entries);
        fail(why + ": every output is as it was");
      }
      // The waiting files stay for the journal.
      for (const File& left : files) temporaries[left.slot][0] = '\0';
      fail(why +
           ", and what was replaced before it could not all be put back: the next run "
           "that writes any of the outputs finishes replacing them (" +
           quoted(journalOf(file.output.path), SHOWN) + ")");
    }
    temporaries[file.slot][0] = '\0';
  }
  atRenameHook(int(files.size()) + 1);
  std::string failed = syncFolders(folders, error);
  removeJournal(entries);
  if (!failed.empty()) failFolderSync(failed, error);
}

bool finishInterruptedWrites(const std::vector<const OutputPath*>& outputs) {
  bool any = false;
  std::set<std::string> journals;
  for (const OutputPath* output : outputs) journals.insert(journalOf(output->path));
  for (const std::string& journal : journals) {
    int fd = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
    close(fd);
    std::vector<JournalEntry> entries;
    pid_t writer = 0;
    if (!parseJournal(text, writer, entries)) {
      fail("the journal " + quoted(journal, SHOWN) +
           " of an interrupted run cannot be read: remove it to go on");
    }
    // A run still replacing its outputs finishes them itself.
    if (writer == getpid() || kill(writer, 0) == 0 || errno == EPERM) continue;
    SignalsHeld held;
    std::set<std::string> folders;
    std::string finished;
    for (const JournalEntry& entry : entries) {
      folders.insert(directoryOf(entry.path));
      struct stat info;
      if (lstat(entry.temporary.c_str(), &info) != 0) continue;  // already in place
      if (S_ISREG(info.st_mode) && info.st_ino == entry.temporaryInode) {
        if (rename(entry.temporary.c_str(), entry.path.c_str()) != 0) {
          fail("cannot finish replacing " + quoted(entry.path, SHOWN) +
               " for an interrupted run (" + std::strerror(errno) + ")");
        }
        finished += (finished.empty() ? "" : ", ") + quoted(entry.path, SHOWN);
      } else if (entry.replacedInode && info.st_ino == entry.replacedInode) {
        unlink(entry.temporary.c_str());  // the replaced file, swapped out
      }
    }
    int error = 0;
    std::string failed = syncFolders(folders, error);
    if (!failed.empty()) failFolderSync(failed, error);
    removeJournal(entries);
    any = true;
    if (!finished.empty()) {
      std::fprintf(stderr, "gpgpu-run: finished replacing %s for a run that was interrupted\n",
                   finished.c_str());
    }
  }
  return any;
}

void writeNow(const OutputPath& output, const std::function<bool(int)>& write) {
  OutputFiles files;
  files.add(output, write);
  files.commit();
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size) {
    ssize_t n = write(fd, at, std::min(size, WRITEBACK_STEP));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= std::size_t(n);
    if (fd == writeback.fd) startWriteback(std::size_t(n));
  }
  return true;
}
