#pragma once

#include <string>
#include <vector>

// The command line, each value checked on its own and against the others,
// before any file is looked at.
struct Options {
  std::vector<std::string> inputs;   // NAME=PATH.npy, one or more; none with --gl-info
  std::vector<std::string> outputs;  // NAME=PATH.npy, gl_FragData[i] in order; none with --reduce
  std::string body, bodyFile;        // the kernel body: the text, or a file to read it from
  bool kernelGiven = false;          // either; only --reduce runs without one
  std::string prelude, preludeFile;  // the same for the prelude
  int width = 0, height = 0;         // --size; 0 for the first input's
  std::string png;                   // empty for none
  std::string pngOutput;             // the output --png, --frames and --show take; empty: the first
  std::vector<std::string> params, paramInts;  // NAME=V[,V...] and NAME=N, as given
  std::vector<std::string> edges;              // NAME=MODE
  std::vector<std::string> resample;           // input names
  std::string glsl;                            // --glsl: the kernels' GLSL; empty for the API's
  int iterations = 1;
  std::vector<std::string> feedback;  // OUT=IN, or IN alone with one output
  std::string framesDir;              // empty for no frames
  int every = 0;                      // with frames: 1 or more, at most `iterations`
  bool timed = false, show = false;
  bool force = false;         // replace outputs we may not write to
  bool sync = true;           // false with --no-sync: outputs renamed into place without a sync
  std::string reduce;         // sum, min or max; empty for no reduction
  int reduceEvery = 0;        // with iterations: a line after every K-th pass; 0 for none
  std::string reduceEveryOp;  // its op
  std::string map;            // the body those lines reduce; empty: the first output
  bool stop = false;          // --stop-below given
  double stopBelow = 0;       // finite
  std::string glApi;          // --gl-api: a GL API's name; empty: GPGPU_GL_API's choice
  bool glInfo = false;        // --gl-info: print this machine's GL and run nothing
};

// Parses and checks the command line, refusing (status 2) what is wrong;
// --help prints the help and ends the process. With --gl-info nothing else
// is checked: it takes no inputs and no option but --gl-api.
Options parseOptions(int argc, char** argv);

// Sets LP_NUM_THREADS, when it is not set, for passes into `width` x `height`
// texels; called before the GL context is made, which reads it. llvmpipe
// hands each 64 x 64 tile to one of its threads and wakes all of them on
// every pass, so the result gets the library's count for its size
// (gpgpu::rendererThreadsFor: none for a small one, a thread a core for a
// large one). Other renderers ignore the variable.
void chooseRendererThreads(int width, int height);
