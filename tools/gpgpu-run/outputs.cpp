#include "tools/gpgpu-run/outputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "classic/global_names.h"
#include "lib/picture.h"
#include "rules/text.h"
#include "tools/gpgpu-run/fail.h"

using gpgpu::quoted;

namespace {

// Frame names carry the pass number padded to one width, so they sort in
// pass order; each is checked like any other output.
std::vector<Frame> checkFrames(const Options& options, const std::string& outputName,
                               const WriteMode& mode) {
  std::vector<Frame> frames;
  if (options.framesDir.empty()) return frames;
  struct stat info;
  if (stat(options.framesDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    fail("--frames " + quoted(options.framesDir, SHOWN) + " is not a folder");
  }
  // The width is that of the largest possible pass: with 100 iterations and a frame every 5, the
  // names end in 005, 010 and so on to 100.
  int digits = int(std::to_string(options.iterations).size());
  for (int pass = options.every; pass <= options.iterations; pass += options.every) {
    char number[16];
    std::snprintf(number, sizeof number, "%0*d", digits, pass);
    std::string path = options.framesDir + "/" + outputName + "-" + number + ".png";
    OutputPath frame = checkOutput(path, "frame", mode);
    frame.role = "frame " + quoted(path, SHOWN);
    frames.push_back({pass, frame});
    // Stops before the loop's addition can overflow int, which is undefined. With --every
    // 2000000000 and --iterations 2147483647, the first pass already exceeds INT_MAX - every, so
    // one frame is listed.
    if (pass > INT_MAX - options.every) break;
  }
  return frames;
}

// Every file the run reads: the input arrays (as opened), the kernel and
// the prelude files.
std::vector<ReadFile> filesRead(const Options& options, const Inputs& inputs) {
  std::vector<ReadFile> reads;
  for (const auto& input : inputs.arrays) {
    ReadFile file{"input " + quoted(input->binding.name, SHOWN), true};
    // Asking the open descriptor, not the path, identifies the file whose data will be read even
    // if its name has since been given to another.
    if (fstat(input->file.fd, &file.info) == 0) reads.push_back(file);
  }
  for (const auto& [role, path] :
       {std::pair<const char*, const std::string&>{"the kernel file", options.bodyFile},
        {"the prelude file", options.preludeFile}}) {
    ReadFile file{role, false};
    // A path not given, or one that cannot be examined, is left out of the comparison.
    if (!path.empty() && stat(path.c_str(), &file.info) == 0) reads.push_back(file);
  }
  return reads;
}

}  // namespace

namespace {

Targets checkedTargets(const Options& options, const Inputs& inputs) {
  WriteMode mode{options.force, options.sync};
  Targets targets;
  for (const auto& [option, given] : {std::pair<const char*, bool>{"--png", !options.png.empty()},
                                      {"--frames", !options.framesDir.empty()}}) {
    if (!given) continue;
    try {
      gpgpu::checkPictureShape(inputs.outputShape);
    } catch (const gpgpu::Error& refused) {
      fail(std::string(option) + ": " + refused.what());
    }
  }
  // A name that says picture would hold .npy bytes, or a PNG another format's
  // bytes: refused by the name alone, as no viewer could open what it says.
  for (const Binding& output : inputs.outputs) {
    try {
      gpgpu::checkNotPicturePath(output.path, ".npy values");
    } catch (const gpgpu::Error& refused) {
      fail(std::string("output ") + refused.what() + "; --png PATH.png writes the picture");
    }
  }
  if (!options.png.empty()) {
    try {
      gpgpu::checkPngPath(options.png);
    } catch (const gpgpu::Error& refused) {
      fail(std::string("--png ") + refused.what());
    }
  }
  for (const Binding& output : inputs.outputs) {
    targets.results.push_back(checkOutput(output.path, "output", mode));
    targets.results.back().mayBeInput = true;
  }
  if (!options.png.empty()) targets.png = checkOutput(options.png, "--png", mode);
  if (!inputs.outputs.empty()) {
    targets.frames = checkFrames(options, inputs.outputs[inputs.picture].name, mode);
  }
  std::vector<const OutputPath*> written;
  for (const OutputPath& result : targets.results) written.push_back(&result);
  if (targets.png) written.push_back(&*targets.png);
  for (const Frame& frame : targets.frames) written.push_back(&frame.path);
  refuseClashes(written, filesRead(options, inputs));
  return targets;
}

}  // namespace

Targets checkTargets(const Options& options, const Inputs& inputs) {
  Targets targets = checkedTargets(options, inputs);
  // An earlier run that died replacing these outputs is finished first; the
  // files it put in place are then checked as they now are.
  std::vector<const OutputPath*> replaced;
  for (const OutputPath& result : targets.results) replaced.push_back(&result);
  if (targets.png) replaced.push_back(&*targets.png);
  if (finishInterruptedWrites(replaced)) targets = checkedTargets(options, inputs);
  // The last step before the GL context opens, and the first that knows the
  // result's size.
  chooseRendererThreads(inputs.grid.width, inputs.grid.height);
  return targets;
}

void writeFrame(gpgpu::Array& result, const OutputPath& frame) {
  std::string image = gpgpu::pngBytes(result);
  writeNow(frame, [&](int fd) { return writeAll(fd, image.data(), image.size()); });
}

void checkStandardOutput() {
  // Output is buffered, so a full disk may show only at the flush; ferror also catches an earlier
  // write that failed.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    fail(std::string("cannot write standard output (") + std::strerror(errno) + ")");
  }
}

namespace {

// The header, then the output's own values read back `band` values (whole
// texels) at a time into `room`.
bool writeBanded(int fd, gpgpu::Array& output, const std::string& header, unsigned char* room,
                 std::size_t band) {
  std::size_t values = output.grid().values;
  std::size_t bytes = gpgpu::elementBytes(output.format().element);
  bool ok = writeAll(fd, header.data(), header.size());
  for (std::size_t first = 0; ok && first < values; first += band) {
    std::size_t count = std::min(band, values - first);
    output.readValues(room, first, count);
    ok = writeAll(fd, room, count * bytes);
  }
  return ok;
}

}  // namespace

void writeResults(const std::vector<gpgpu::Array*>& outputs, const Inputs& inputs,
                  const Targets& targets) {
  OutputFiles files;
  std::size_t values = inputs.grid.values;
  // Read back and written a band of rows at a time: the only host buffer is
  // one band, a few MiB, whatever the outputs' size, but for the output the
  // PNG shows, which is read whole for the picture and written from there.
  std::size_t rowValues = std::size_t(inputs.grid.channels) * inputs.grid.width;
  std::size_t rows = std::min<std::size_t>(inputs.grid.height,
                                           std::max<std::size_t>(1, (4 << 20) / (rowValues * 4)));
  std::size_t band = rowValues * rows;
  std::vector<std::string> headers;
  for (const gpgpu::Array* output : outputs) {
    headers.push_back(npyHeader(inputs.outputShape, output->format().element));
  }
  std::unique_ptr<unsigned char[]> room, whole;
  std::string image;
  for (std::size_t i = 0; i < outputs.size(); i++) {
    const std::string& header = headers[i];
    std::size_t bytes = gpgpu::elementBytes(outputs[i]->format().element);
    if (targets.png && i == inputs.picture) {
      whole = hostBytes(values * bytes, "the result");
      outputs[i]->readValues(whole.get());
      image = gpgpu::pngBytes(whole.get(), inputs.outputShape, outputs[i]->format().element);
      files.add(targets.results[i], [&, bytes](int fd) {
        return writeAll(fd, header.data(), header.size()) &&
               writeAll(fd, whole.get(), values * bytes);
      });
      continue;
    }
    // Room for a band of the widest element.
    if (!room) room = hostBytes(band * 4, "the result");
    files.add(targets.results[i],
              [&, i](int fd) { return writeBanded(fd, *outputs[i], header, room.get(), band); });
  }
  if (targets.png) {
    files.add(*targets.png, [&](int fd) { return writeAll(fd, image.data(), image.size()); });
  }
  files.commit();
}
