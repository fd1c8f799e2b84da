#pragma once

// Outputs are written beside their final paths, synced (unless --no-sync),
// and renamed into place only once the run has succeeded; temporary files are removed on every
// exit and on every signal that ends the process by default (SIGINT, SIGTERM,
// SIGHUP, SIGXFSZ from `ulimit -f`, SIGUSR1, SIGALRM and the like).

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

// Removes the temporary files still being written at exit and on those
// signals (after which the process dies of the signal as it would have).
// Called once, from the main thread, before any output is written. For
// tests, GPGPU_RUN_TEST_RAISE=N raises signal N as each temporary file is
// created, before it is recorded for removal.
void removeTemporariesOnExit();

// What the command line asks of every file a run writes.
struct WriteMode {
  bool force = false;  // replace files we may not write to, as `cp -f` does
  bool sync = true;    // on disk before the rename; --no-sync keeps only the rename
};

// Where an output will really be written: a link is followed, to a regular
// file or to none yet, so the file it names is written and the link stays a
// link.
struct OutputPath {
  std::string path;   // the file to replace (links resolved)
  std::string shown;  // as the user gave it
  std::string what;   // how messages name it ("output", "--png", "frame"), before `shown`
  std::string role;   // how another file's message names it: "the output file"
  bool exists = false;
  bool sync = true;         // from WriteMode
  bool mayBeInput = false;  // may replace an input array: inputs are read before any write
  struct stat info {};
};

// Refuses (status 2) an output that exists and is not a regular file, or that
// we may not write to unless `mode.force`, or whose name is too long, or whose
// folder cannot take a new file; `what` names it in the message.
OutputPath checkOutput(const std::string& given, const char* what, const WriteMode& mode);

// A file the run reads, which no output may replace.
struct ReadFile {
  std::string role;    // "input 'p'", "the kernel file"
  bool array = false;  // an input array, which an output with mayBeInput may replace
  struct stat info {};
};

// Refuses (status 2) two outputs naming one file (through links, symbolic or
// hard), or an output naming a file the run reads. Outputs in the order
// given: a message names the later one.
void refuseClashes(const std::vector<const OutputPath*>& outputs,
                   const std::vector<ReadFile>& reads);

// Files written beside their final paths and renamed into place once every
// one of them has been written and synced (each as its OutputPath says),
// their folders synced after the renames. Each rename is atomic, and so is
// the set: several files are replaced all or none, whatever signal comes or
// rename fails (see commitAll), with a journal beside each that the next
// run writing any of them finishes (finishInterruptedWrites) if the process
// dies in between of what no handler sees.
class OutputFiles {
 public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  // Whatever was not renamed into place is removed.
  ~OutputFiles();

  // `write` gets the new file's descriptor and returns false if a write
  // failed; the file then keeps the replaced one's owner (as root) and mode,
  // or gets 0666 less the umask.
  void add(const OutputPath& output, const std::function<bool(int)>& write);
  void commit();

 private:
  struct File {
    OutputPath output;
    int slot;
  };
  void commitAll(const std::set<std::string>& folders);
  std::vector<File> files;
};

// Finishes the renames of an earlier run that died while it replaced several
// outputs, where any of `outputs` has that run's journal beside it: each of
// that run's new files still waiting is renamed into place (a line on
// standard error names them), its journal and second links removed; true if
// there was one. A journal whose run still lives is left to it.
bool finishInterruptedWrites(const std::vector<const OutputPath*>& outputs);

// One file written beside its path and renamed into place at once.
void writeNow(const OutputPath& output, const std::function<bool(int)>& write);

// Writes all of `size` bytes, in as many calls as it takes. Into a file that
// OutputFiles::add is writing and will sync, the disk starts writing each
// few MiB as soon as they are written, so that the sync before the rename
// finds little left to wait for.
bool writeAll(int fd, const void* data, std::size_t size);
