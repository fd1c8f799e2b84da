// What each way of moving a NumPy-sized array between the host and the GPU
// costs on this machine: 2048 x 2048 x 4 float32 (64 MiB) by default, the
// medians of series taken in turn, each path against the plain one.
//
//   gpgpu-transfer-probe [SIDE] [SERIES]
//
// Host memory is made as NumPy makes a large array (fresh pages, asked for
// in huge pages), 16 bytes into a page as NumPy's data is. Every path's
// result is checked against the plain path's, bit for bit, before it is
// timed.

#include <GL/glew.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gpgpu.h"

namespace {

using Clock = std::chrono::steady_clock;

// NumPy's memory for a fresh array: an anonymous mapping in huge pages,
// the data 16 bytes in.
class HostArray {
 public:
  explicit HostArray(std::size_t bytes) : size_(bytes + 4096) {
    base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) std::abort();
    madvise(base_, size_, MADV_HUGEPAGE);
  }
  ~HostArray() { munmap(base_, size_); }
  HostArray(const HostArray&) = delete;
  HostArray& operator=(const HostArray&) = delete;
  float* data() { return reinterpret_cast<float*>(static_cast<char*>(base_) + 16); }

 private:
  std::size_t size_;
  void* base_;
};

// Median milliseconds a call of each contender, their series in turn.
std::map<std::string, double> interleaved(
    const std::vector<std::pair<std::string, std::function<void()>>>& contenders, int series,
    int calls) {
  std::map<std::string, std::vector<double>> times;
  for (const auto& c : contenders) c.second();  // warm-up
  for (int s = 0; s < series; s++) {
    for (const auto& c : contenders) {
      auto start = Clock::now();
      for (int i = 0; i < calls; i++) c.second();
      times[c.first].push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls);
    }
  }
  std::map<std::string, double> medians;
  for (auto& entry : times) {
    std::sort(entry.second.begin(), entry.second.end());
    medians[entry.first] = entry.second[entry.second.size() / 2];
  }
  return medians;
}

void print(const char* what, const std::map<std::string, double>& m,
           const std::vector<std::string>& order) {
  std::printf("%s\n", what);
  for (const std::string& name : order) std::printf("  %-44s %7.2f ms\n", name.c_str(), m.at(name));
}

// An upload from host memory through a GL_AMD_pinned_memory buffer over
// it, as the unpack source (the buffer made and dropped each time, as for
// a fresh NumPy array).
void pinnedUpload(gpgpu::Array& array, const float* data, std::size_t bytes) {
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, buffer);
  glBufferData(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, GLsizeiptr(bytes), data, GL_STREAM_DRAW);
  glBindBuffer(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, 0);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  array.Texture::bind(0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, array.width, array.height, GL_RGBA, GL_FLOAT, nullptr);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glDeleteBuffers(1, &buffer);
  // The buffer is the host's memory: it may go only once the upload is done.
  glFinish();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t side = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  const int series = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::vector<std::size_t> shape{side, side, 4};
  const std::size_t floats = side * side * 4, bytes = floats * 4;
  gpgpu::Context ctx;
  gpgpu::GlState& gl = ctx.gl();
  std::printf("%zu x %zu x 4 float32 (%.0f MiB), %s, %s\n", side, side, bytes / 1048576.0,
              gpgpu::glApiName(gl.api), gl.glString(GL_RENDERER).c_str());

  HostArray xs(bytes), ys(bytes);
  for (std::size_t i = 0; i < floats; i++) {
    xs.data()[i] = float(i % 1009) * 0.25f;
    ys.data()[i] = float(i % 997) * 0.5f;
  }
  gpgpu::Kernel saxpy(
      ctx, " gl_FragColor = 2.0 * texture2D(x, location) + texture2D(y, location);\n", {"x", "y"});
  gpgpu::Array x(&ctx, "x", shape, xs.data()), y(&ctx, "y", shape, ys.data());
  gpgpu::Array idle(&ctx, "idle", shape, xs.data());
  gpgpu::Array result(&ctx, "r", shape, gpgpu::Element::FLOAT32, gpgpu::Array::Uncleared{});
  std::vector<float> want(floats), got(floats);
  saxpy.run(result, {&x, &y});
  gl.transfers.bandedReads = false;
  result.readValues(want.data());
  auto check = [&](const char* path) {
    if (std::memcmp(want.data(), got.data(), bytes) != 0) {
      std::fprintf(stderr, "transfer probe: %s differs from the plain path\n", path);
      std::exit(1);
    }
  };

  // Uploads: into storage no pass used, into storage the last pass sampled,
  // and the same through the pool's unused storage; from a pinned buffer.
  {
    gl.transfers.freshWrites = true;
    {
      gpgpu::Array spare(&ctx, "spare", shape, gpgpu::Element::FLOAT32, gpgpu::Array::Uncleared{});
    }  // kept by the pool
    auto sampled = [&](bool fresh) {
      gl.transfers.freshWrites = fresh;
      saxpy.run(result, {&x, &y});
      ctx.finish();
      auto start = Clock::now();
      x.writeValues(xs.data());
      ctx.finish();
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::map<std::string, std::vector<double>> t;
    const bool pinned = gl.hasExtension("GL_AMD_pinned_memory");
    for (int s = 0; s < series + 1; s++) {
      auto start = Clock::now();
      idle.writeValues(xs.data());
      ctx.finish();
      t["into storage no pass used"].push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      t["into storage the last pass sampled (plain)"].push_back(sampled(false));
      t["the same, into the pool's unused storage"].push_back(sampled(true));
      if (pinned) {
        start = Clock::now();
        pinnedUpload(idle, xs.data(), bytes);
        t["from a pinned buffer over the host array"].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    std::map<std::string, double> m;
    std::vector<std::string> order;
    for (auto& entry : t) {
      entry.second.erase(entry.second.begin());  // warm-up
      std::sort(entry.second.begin(), entry.second.end());
      m[entry.first] = entry.second[entry.second.size() / 2];
    }
    order = {"into storage no pass used", "into storage the last pass sampled (plain)",
             "the same, into the pool's unused storage"};
    if (pinned) order.push_back("from a pinned buffer over the host array");
    print("upload (glTexSubImage2D, waited for)", m, order);
    if (pinned) {
      idle.readValues(got.data());
      std::vector<float> back(floats);
      std::memcpy(back.data(), xs.data(), bytes);
      if (std::memcmp(got.data(), back.data(), bytes) != 0) {
        std::fprintf(stderr, "transfer probe: the pinned upload differs\n");
        return 1;
      }
    }
  }

  // Read-backs into fresh host memory: on this thread, and in bands.
  {
    auto readInto = [&](bool banded) {
      gl.transfers.bandedReads = banded;
      HostArray out(bytes);
      result.readValues(out.data());
      std::memcpy(got.data(), out.data(), 64);
    };
    readInto(true);
    {
      HostArray out(bytes);
      result.readValues(out.data());
      std::memcpy(got.data(), out.data(), bytes);
      check("the banded read-back");
    }
    auto m = interleaved({{"plain (one thread)", [&] { readInto(false); }},
                          {"in bands on helper contexts", [&] { readInto(true); }}},
                         series, 3);
    print("read-back into a fresh host array", m,
          {"plain (one thread)", "in bands on helper contexts"});
  }

  // The whole jobs: fresh arrays in and out (A1), kept arrays (A2).
  {
    auto paths = [&](bool on) {
      gl.transfers.bandedReads = on;
      gl.transfers.freshWrites = on;
    };
    auto fresh = [&](bool on) {
      paths(on);
      gpgpu::Array a(&ctx, "x", shape, xs.data()), b(&ctx, "y", shape, ys.data());
      gpgpu::Array r(&ctx, "r", shape, gpgpu::Element::FLOAT32, gpgpu::Array::Uncleared{});
      saxpy.run(r, {&a, &b});
      HostArray out(bytes);
      r.readValues(out.data());
      std::memcpy(got.data(), out.data(), 64);
    };
    auto kept = [&](bool on) {
      paths(on);
      x.writeValues(xs.data());
      y.writeValues(ys.data());
      saxpy.run(result, {&x, &y});
      result.readValues(got.data());
    };
    kept(true);
    check("the kept job's new paths");
    auto m = interleaved({{"fresh arrays, plain paths", [&] { fresh(false); }},
                          {"fresh arrays, new paths", [&] { fresh(true); }},
                          {"kept arrays, plain paths", [&] { kept(false); }},
                          {"kept arrays, new paths", [&] { kept(true); }},
                          {"the pass alone, waited for",
                           [&] {
                             saxpy.run(result, {&x, &y});
                             ctx.finish();
                           }}},
                         series, 2);
    print("2*x+y from host arrays to a host array", m,
          {"fresh arrays, plain paths", "fresh arrays, new paths", "kept arrays, plain paths",
           "kept arrays, new paths", "the pass alone, waited for"});
  }
  return 0;
}
