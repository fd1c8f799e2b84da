#include "tools/gpgpu-run/outputs.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "glsl/text.h"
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
  int digits = int(std::to_string(options.iterations).size());
  for (int pass = options.every; pass <= options.iterations; pass += options.every) {
    char number[16];
    std::snprintf(number, sizeof number, "%0*d", digits, pass);
    std::string path = options.framesDir + "/" + outputName + "-" + number + ".png";
    OutputPath frame = checkOutput(path, "frame", mode);
    frame.role = "frame " + quoted(path, SHOWN);
    frames.push_back({pass, frame});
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
    if (fstat(input->file.fd, &file.info) == 0) reads.push_back(file);
  }
  for (const auto& [role, path] :
       {std::pair<const char*, const std::string&>{"the kernel file", options.bodyFile},
        {"the prelude file", options.preludeFile}}) {
    ReadFile file{role, false};
    if (!path.empty() && stat(path.c_str(), &file.info) == 0) reads.push_back(file);
  }
  return reads;
}

}  // namespace

Targets checkTargets(const Options& options, const Inputs& inputs) {
  WriteMode mode{options.force, options.sync};
  Targets targets;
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
  // The last step before the GL context opens, and the first that knows the
  // result's size.
  chooseRendererThreads(inputs.grid.width, inputs.grid.height);
  return targets;
}

std::string pngBytes(const float* rgba, int width, int height) {
  std::vector<png_byte> pixels(std::size_t(4) * width * height);
  for (int y = 0; y < height; y++) {
    for (std::size_t i = 0; i < std::size_t(width) * 4; i++) {
      float v = rgba[std::size_t(height - 1 - y) * width * 4 + i];
      v = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 1.0f);
      pixels[std::size_t(y) * width * 4 + i] = png_byte(std::floor(v * 255.0f + 0.5f));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    fail(std::string("cannot encode the PNG: ") + image.message);
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr)) {
    fail(std::string("cannot encode the PNG: ") + image.message);
  }
  bytes.resize(size);
  return bytes;
}

void writeFrame(GpuArray& result, const OutputPath& frame, std::unique_ptr<float[]>& room) {
  int width = result.width, height = result.height;
  if (!room) room = hostFloats(std::size_t(4) * width * height, "a frame");
  result.read(room.get(), width, height, 0, 0);
  std::string image = pngBytes(room.get(), width, height);
  writeNow(frame, [&](int fd) { return writeAll(fd, image.data(), image.size()); });
}

void checkStandardOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    fail(std::string("cannot write standard output (") + std::strerror(errno) + ")");
  }
}

namespace {

// The header, then the output's own floats read back `band` floats (whole
// texels) at a time into `room`.
bool writeBanded(int fd, GpuArray& output, const std::string& header, float* room,
                 std::size_t band) {
  std::size_t floats = output.grid().values;
  bool ok = writeAll(fd, header.data(), header.size());
  for (std::size_t first = 0; ok && first < floats; first += band) {
    std::size_t count = std::min(band, floats - first);
    output.readFloats(room, first, count);
    ok = writeAll(fd, room, count * sizeof(float));
  }
  return ok;
}

}  // namespace

void writeResults(const std::vector<GpuArray*>& outputs, const Inputs& inputs,
                  const Targets& targets) {
  OutputFiles files;
  std::string header = npyHeader(inputs.outputShape);
  std::size_t floats = inputs.grid.values;
  int width = inputs.grid.width, height = inputs.grid.height;
  std::size_t rowFloats = std::size_t(4) * width;
  // Read back and written a band of rows at a time: the only host buffer is
  // one band, a few MiB, whatever the outputs' size, but for the output the
  // PNG shows, which is read whole, texel rows and all, for the picture.
  std::size_t band = rowFloats * std::min<std::size_t>(
                                     height, std::max<std::size_t>(1, (4 << 20) / (rowFloats * 4)));
  std::unique_ptr<float[]> rows, whole;
  std::string image;
  for (std::size_t i = 0; i < outputs.size(); i++) {
    if (targets.png && i == inputs.picture) {
      whole = hostFloats(rowFloats * height, "the result");
      outputs[i]->read(whole.get(), width, height, 0, 0);
      image = pngBytes(whole.get(), width, height);
      files.add(targets.results[i], [&](int fd) {
        return writeAll(fd, header.data(), header.size()) &&
               writeAll(fd, whole.get(), floats * sizeof(float));
      });
      continue;
    }
    if (!rows) rows = hostFloats(band, "the result");
    files.add(targets.results[i],
              [&](int fd) { return writeBanded(fd, *outputs[i], header, rows.get(), band); });
  }
  if (targets.png) {
    files.add(*targets.png, [&](int fd) { return writeAll(fd, image.data(), image.size()); });
  }
  files.commit();
}
