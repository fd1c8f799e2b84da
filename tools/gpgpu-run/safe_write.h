#pragma once

// Outputs are written beside their final paths, synced, and renamed into
// place only once the run has succeeded; temporary files are removed on every
// exit, SIGINT, SIGTERM and SIGHUP included.

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Removes the temporary files still being written at exit and on SIGINT,
// SIGTERM and SIGHUP (after which the process dies of the signal as it would
// have). Called once, before any output is written.
void removeTemporariesOnExit();

// Where an output will really be written: a link to a regular file is
// followed, so the file it names is replaced and the link stays a link.
struct OutputPath {
  std::string path;   // the file to replace (links resolved)
  std::string shown;  // as the user gave it
  bool exists = false;
  struct stat info {};
};

// Refuses (status 2) an output that exists and is not a regular file, or
// whose folder cannot take a new file; `what` names it in the message.
OutputPath checkOutput(const std::string& given, const char* what);

bool sameFile(const OutputPath& a, const OutputPath& b);

// Files written beside their final paths and renamed into place once every
// one of them has been written and synced. Each rename is atomic; if a later
// rename fails, the outputs renamed before it stay replaced.
class OutputFiles {
 public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  // Whatever was not renamed into place is removed.
  ~OutputFiles();

  // `write` gets the new file's descriptor and returns false if a write
  // failed; the file then keeps the replaced one's permission bits (and, as
  // root, its owner), or gets 0666 less the umask.
  void add(const OutputPath& output, const std::function<bool(int)>& write);
  void commit();

 private:
  struct File {
    OutputPath output;
    int slot;
  };
  std::vector<File> files;
};

// One file written beside its path and renamed into place at once.
void writeNow(const OutputPath& output, const std::function<bool(int)>& write);

// Writes all of `size` bytes, in as many calls as it takes.
bool writeAll(int fd, const void* data, std::size_t size);
