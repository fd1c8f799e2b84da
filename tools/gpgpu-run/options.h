#pragma once

#include <string>
#include <vector>

// The command line, each value checked on its own and against the others,
// before any file is looked at.
struct Options {
  std::vector<std::string> inputs;   // NAME=PATH.npy, one or more
  std::string output;                // NAME=PATH.npy
  std::string body, bodyFile;        // the kernel body: the text, or a file to read it from
  std::string prelude, preludeFile;  // the same for the prelude
  int width = 0, height = 0;         // --size; 0 for the first input's
  std::string png;                   // empty for none
  int iterations = 1;
  std::string feedback;   // an input's name, or empty
  std::string framesDir;  // empty for no frames
  int every = 0;          // with frames: 1 or more, at most `iterations`
  bool timed = false, show = false;
};

// Parses and checks the command line, refusing (status 2) what is wrong;
// --help prints the help and ends the process.
Options parseOptions(int argc, char** argv);
