// gpgpu-run: runs a GLSL kernel body over .npy arrays on the GPU and writes
// the result as .npy, without writing C++.
//
// Everything that can be checked without GL is checked before the window
// opens; every bad input gets one line on standard error and status 2. The
// outputs are written beside their final paths and renamed into place only
// once the run has succeeded.

#include <GL/glew.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "glsl/program.h"
#include "gpu/kernel.h"
#include "tools/gpgpu-run/display.h"
#include "tools/gpgpu-run/names.h"
#include "tools/gpgpu-run/npy.h"
#include "window/headless.h"
#include "window/view.h"

namespace {

constexpr int BAD_INPUT = 2;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "gpgpu-run: %s\n", message.c_str());
  std::exit(BAD_INPUT);
}

struct Binding {
  std::string name, path;
};

Binding parseBinding(const std::string& text, const char* what) {
  std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals + 1 == text.size()) {
    fail(std::string(what) + " '" + text + "' is not NAME=PATH.npy");
  }
  Binding binding{text.substr(0, equals), text.substr(equals + 1)};
  std::string error = nameError(binding.name);
  if (!error.empty()) fail(std::string(what) + " '" + text + "': " + error);
  return binding;
}

std::string shapeText(const std::vector<std::size_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); i++) {
    text += std::to_string(shape[i]) + (shape.size() == 1 ? "," : i + 1 < shape.size() ? ", " : "");
  }
  return text + ")";
}

// How an array's floats lie in texels: (H, W, 4) is H rows of W texels; N
// floats in one dimension follow the toolkit's grid rule (rows of up to 1024
// texels), which must use every float.
std::string texelGrid(const std::vector<std::size_t>& shape, int& width, int& height) {
  std::size_t w, h;
  if (shape.size() == 3 && shape[2] == 4) {
    h = shape[0];
    w = shape[1];
    if (!w || !h) return "shape " + shapeText(shape) + " is empty";
  } else if (shape.size() == 1) {
    std::size_t n = shape[0];
    if (!n) return "shape (0,) is empty";
    if (n % 4) return std::to_string(n) + " floats are not whole RGBA texels (4 floats each)";
    w = n / 4;
    h = 1;
    if (w > 1024) {
      if (n % 4096) {
        return std::to_string(n) +
               " floats do not fill whole rows of 1024 texels (4096 floats); give an (H, W, 4) "
               "array";
      }
      w = 1024;
      h = n / 4096;
    }
  } else {
    return "shape " + shapeText(shape) + " cannot map to texels: give (H, W, 4) or one dimension";
  }
  if (w > INT_MAX || h > INT_MAX) return "shape " + shapeText(shape) + " is too large";
  width = int(w);
  height = int(h);
  return "";
}

std::string readText(const std::string& path, const char* what) {
  struct stat info;
  std::ifstream in(path, std::ios::binary);
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !in) {
    fail(std::string(what) + " '" + path + "' cannot be read");
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An output path must name a file in a folder we can write.
void checkWritable(const std::string& path, const char* what) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    fail(std::string(what) + " '" + path + "' is a folder");
  }
  std::string folder = directoryOf(path);
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      access(folder.c_str(), W_OK | X_OK) != 0) {
    fail(std::string(what) + " '" + path + "': its folder '" + folder +
         "' does not exist or cannot be written");
  }
}

// Files written beside their final paths, renamed into place together once
// every one of them has been written, so a failed run changes no output.
class OutputFiles {
 public:
  ~OutputFiles() { cleanUp(); }

  void add(const std::string& path, const std::string& bytes) {
    std::size_t slash = path.rfind('/');
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string temporary = directoryOf(path) + "/." + name + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) fail("cannot create a file beside '" + path + "'");
    files.push_back({path, temporary});
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      ok = n > 0;
      if (ok) done += std::size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
      cleanUp();
      fail("cannot write '" + path + "'");
    }
  }

  void commit() {
    for (auto& file : files) {
      if (rename(file.temporary.c_str(), file.path.c_str()) != 0) {
        cleanUp();
        fail("cannot write '" + file.path + "'");
      }
      file.temporary.clear();
    }
  }

 private:
  struct File {
    std::string path, temporary;
  };
  std::vector<File> files;

  // fail() exits without running destructors.
  void cleanUp() {
    for (const auto& file : files) {
      if (!file.temporary.empty()) unlink(file.temporary.c_str());
    }
  }
};

// Each texel one pixel, RGBA clamped to [0, 1] as the view shows it, top row
// first as the view shows it (texel row 0 is the bottom one).
std::string pngBytes(const std::vector<float>& rgba, int width, int height) {
  std::vector<png_byte> pixels(rgba.size());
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

struct Input {
  Binding binding;
  NpyArray array;
  int width = 0, height = 0;
};

}  // namespace

int main(int argc, char** argv) {
  fatalToolName = "gpgpu-run";
  CLI::App app{
      "Runs a GLSL kernel body over .npy arrays on the GPU and writes the result as .npy.\n"
      "Each input is bound as `uniform sampler2D NAME` (with `uniform vec2 NAMEScale`, one over\n"
      "its width and height); the body reads them at `location` and writes gl_FragColor."};
  app.get_formatter()->column_width(30);
  std::vector<std::string> inputTexts;
  std::string outputText, body, bodyFile, prelude, preludeFile, size, png;
  bool timed = false, show = false;
  app.add_option("inputs", inputTexts, "NAME=PATH.npy, one or more: the input arrays")->required();
  app.add_option("-o,--output", outputText, "NAME=PATH.npy: the result array")->required();
  auto* kernelOption = app.add_option("-k,--kernel", body, "the kernel body, as text");
  auto* kernelFileOption =
      app.add_option("-f,--kernel-file", bodyFile, "the kernel body, from a file");
  kernelOption->excludes(kernelFileOption);
  auto* preludeOption =
      app.add_option("-p,--prelude", prelude, "GLSL placed after the uniform declarations");
  app.add_option("--prelude-file", preludeFile, "the prelude, from a file")
      ->excludes(preludeOption);
  app.add_option("--size", size, "WxH: the result's size in texels (default: the first input's)");
  app.add_flag("--timed", timed, "run a timed series of passes and print the timing line");
  app.add_flag("--show", show, "show the result in the window until a key is pressed");
  app.add_option("--png", png, "PATH.png: also write the result as an image, a pixel a texel");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    fail(std::string(error.what()) + " (see --help)");
  }
  if (kernelOption->count() + kernelFileOption->count() != 1) {
    fail("give the kernel body with --kernel or --kernel-file (see --help)");
  }
  // Only --show needs a window; everything else runs headless.
  if (show) {
    std::string displayProblem = displayError();
    if (!displayProblem.empty()) fail("--show: " + displayProblem);
  }

  // Names: GLSL identifiers, each used once, no sampler clashing with another's scale uniform.
  std::vector<Input> inputs;
  for (const std::string& text : inputTexts) inputs.push_back({parseBinding(text, "input"), {}});
  Binding output = parseBinding(outputText, "output");
  std::set<std::string> names;
  auto addName = [&](const std::string& name) {
    if (!names.insert(name).second) fail("the name '" + name + "' is given twice");
  };
  for (const Input& input : inputs) addName(input.binding.name);
  addName(output.name);
  for (const std::string& name : names) {
    if (names.count(name + "Scale")) {
      fail("the name '" + name + "Scale' clashes with the scale uniform of '" + name + "'");
    }
  }

  if (!bodyFile.empty()) body = readText(bodyFile, "kernel file");
  if (!preludeFile.empty()) prelude = readText(preludeFile, "prelude file");
  std::string problem = bodyError(body);
  if (!problem.empty()) fail(problem);

  for (Input& input : inputs) {
    const std::string& path = input.binding.path;
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
      fail("input '" + input.binding.name + "': " + path + ": no such file");
    if (!S_ISREG(info.st_mode))
      fail("input '" + input.binding.name + "': " + path + ": not a file");
    std::string error = readNpyFile(path, input.array);
    if (error.empty()) error = texelGrid(input.array.shape, input.width, input.height);
    if (!error.empty())
      fail("input '" + input.binding.name +
           "': " + (error.rfind(path, 0) == 0 ? error : path + ": " + error));
  }

  int width = inputs[0].width, height = inputs[0].height;
  std::vector<std::size_t> outputShape = inputs[0].array.shape;
  if (!size.empty()) {
    char x = 0, extra = 0;
    if (std::sscanf(size.c_str(), "%d%c%d%c", &width, &x, &height, &extra) != 3 || x != 'x' ||
        width < 1 || height < 1) {
      fail("--size '" + size + "' is not WxH with two positive whole numbers");
    }
    outputShape = {std::size_t(height), std::size_t(width), 4};
  }
  checkWritable(output.path, "output");
  if (!png.empty()) checkWritable(png, "--png");
  if (!show) {
    std::string failure = initHeadless();
    if (!failure.empty()) fail(failure);
  }
  GpuContext context(show ? WINDOW : HEADLESS);
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  auto checkSize = [&](const std::string& what, int w, int h) {
    if (w > maxSize || h > maxSize) {
      fail(what + " is " + std::to_string(w) + "x" + std::to_string(h) +
           " texels; this OpenGL's GL_MAX_TEXTURE_SIZE is " + std::to_string(maxSize));
    }
  };
  for (const Input& input : inputs)
    checkSize("input '" + input.binding.name + "'", input.width, input.height);
  checkSize("output '" + output.name + "'", width, height);
  GLint units = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  if (inputs.size() > std::size_t(units)) {
    fail(std::to_string(inputs.size()) + " inputs are more than this OpenGL's " +
         std::to_string(units) + " texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)");
  }

  context.timed = timed;
  context.prelude = prelude;
  std::vector<std::unique_ptr<GpuArray>> arrays;
  for (const Input& input : inputs) {
    arrays.push_back(std::make_unique<GpuArray>(&context, input.binding.name, input.width,
                                                input.height, input.array.data.data(),
                                                GL_RGBA32F_ARB));
  }
  GpuArray result(&context, output.name, width, height, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  problem = prepareKernel(site, result, body.c_str());
  if (!problem.empty()) fail(problem);
  runKernel(site, result, body.c_str());

  std::vector<float> data(std::size_t(4) * width * height);
  result.read(data.data(), width, height, 0, 0);
  {
    std::string image = png.empty() ? "" : pngBytes(data, width, height);
    OutputFiles files;
    files.add(output.path, npyBytes(outputShape, data.data()));
    if (!png.empty()) files.add(png, image);
    files.commit();
  }
  if (show) showArray(&result, output.name.c_str());
  std::fflush(stdout);
  return 0;
}
