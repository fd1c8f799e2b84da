#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classic/global_names.h"
#include "lib/array.h"
#include "tools/gpgpu-run/inputs.h"
#include "tools/gpgpu-run/options.h"
#include "tools/gpgpu-run/safe_write.h"

struct Frame {
  int pass;  // 1 first
  OutputPath path;
};

// Every file a run writes, checked before a GL context opens.
struct Targets {
  std::vector<OutputPath> results;  // in the order of the outputs
  std::optional<OutputPath> png;
  std::vector<Frame> frames;  // in pass order
};

// Refuses (status 2) an output, image or frame that cannot be written, two
// of them naming one file, one naming a file the run reads (an output may
// be an input array, read whole before anything is written), or an image or
// frame of outputs whose shape has no picture (the library's rule,
// gpgpu::checkPictureShape). Frames are of the --png-output output. Then
// sets the renderer's thread count for the outputs' size
// (chooseRendererThreads).
Targets checkTargets(const Options& options, const Inputs& inputs);

// Writes the PNG of `result` (gpgpu::pngBytes: row 0 on top) to `frame` at once.
void writeFrame(gpgpu::Array& result, const OutputPath& frame);

// Refuses (status 2) a run whose standard output could not be written: what
// was printed must have got there before any output changes.
void checkStandardOutput();

// Reads each output back and writes it as .npy of the outputs' shape and its
// own element (a one-dimensional array's own values, its padding dropped),
// and the picture output as the PNG when there is one; all are renamed into
// place once all are complete.
void writeResults(const std::vector<gpgpu::Array*>& outputs, const Inputs& inputs,
                  const Targets& targets);
