#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/array.h"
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
// of them naming one file, or one naming a file the run reads (an output may
// be an input array, read whole before anything is written). Frames are of
// the --png-output output. Then sets the renderer's thread count for the
// outputs' size (chooseRendererThreads).
Targets checkTargets(const Options& options, const Inputs& inputs);

// The PNG of an array's floats: each texel one pixel, RGBA clamped to [0, 1],
// top row first as the view shows it (texel row 0 is the bottom one).
std::string pngBytes(const float* rgba, int width, int height);

// Reads `result` back into `room` (made on the first frame) and writes its
// PNG to `frame` at once.
void writeFrame(GpuArray& result, const OutputPath& frame, std::unique_ptr<float[]>& room);

// Refuses (status 2) a run whose standard output could not be written: what
// was printed must have got there before any output changes.
void checkStandardOutput();

// Reads each output back and writes it as .npy of the outputs' shape (a
// one-dimensional array's own floats, its padding dropped), and the picture
// output as the PNG when there is one; all are renamed into place once all
// are complete.
void writeResults(const std::vector<GpuArray*>& outputs, const Inputs& inputs,
                  const Targets& targets);
