// How fast kernels run through the toolkit as arrays grow, beside the same
// computations as the best plain C++ loops (OpenMP, -O3 -march=native) and the
// machine's memory bandwidth; the toolkit's own cost a pass; context start-up;
// a stencil iterated on the GPU; the kernel object's several outputs and
// parameters; the GPU's sum. It writes its measurements as CSV for
// bench/report.py, which adds NumPy and whole-process jobs and prints them.
// With --serve it times the kernel object's calls for bench/python_rows.py.
//
// Every figure is a median over several timed series taken after a warm-up;
// every GL pass ends in the toolkit's wait for the GL (GlEntries::finish, which waits
// on every driver), so a series times completed work only. The first pass of
// each kernel is reported on its own: it includes compiling and linking the
// shader, and a software renderer's translation to machine code.

#include <GL/glew.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "classic/global_names.h"
#include "classic/site.h"
#include "lib/kernel.h"
#include "lib/reduce.h"
#include "rules/dialect.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
  bool smoke = false;           // tiny sizes, one repetition: proves the program works
  bool wrongReference = false;  // corrupts the CPU reference: proves the check can fail
  std::string raw;              // the measurements' CSV; standard output when empty
};

struct Repetition {
  int series;            // timed series after the warm-up
  double seriesSeconds;  // each series lasts at least this long
};

// Median seconds per call of each of `calls` over `r.series` series, their
// series taken in turn so that a slow moment of a shared machine falls on all
// of them alike. A first call of each, untimed, is its warm-up and sizes its
// series.
std::vector<double> interleavedMedians(const std::vector<std::function<void()>>& calls,
                                       Repetition r) {
  std::vector<int> counts;
  for (const auto& call : calls) {
    auto start = Clock::now();
    call();
    counts.push_back(std::max(1, int(r.seriesSeconds / std::max(since(start), 1e-7))));
  }
  std::vector<std::vector<double>> perCall(calls.size());
  for (int s = 0; s < r.series; s++) {
    for (size_t c = 0; c < calls.size(); c++) {
      auto start = Clock::now();
      for (int i = 0; i < counts[c]; i++) calls[c]();
      perCall[c].push_back(since(start) / counts[c]);
    }
  }
  std::vector<double> medians;
  for (auto& seconds : perCall) {
    std::sort(seconds.begin(), seconds.end());
    medians.push_back(seconds[seconds.size() / 2]);
  }
  return medians;
}

// Median seconds per call of `call` alone.
double medianSeconds(const std::function<void()>& call, Repetition r) {
  return interleavedMedians({call}, r)[0];
}

// ---- The CPU references: the plain loops a user would write, compiled -O3
// -march=native, run on every core by OpenMP or on one through the same loop.

struct Arrays {
  const float* x;
  const float* y;
  float* out;
  int w, h;
};

void cpuAdd(const Arrays& a, int threads) {
  const std::ptrdiff_t n = std::ptrdiff_t(a.w) * a.h * 4;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (std::ptrdiff_t i = 0; i < n; i++) a.out[i] = a.x[i] + 0.5f;
}

void cpuSaxpy(const Arrays& a, int threads) {
  const std::ptrdiff_t n = std::ptrdiff_t(a.w) * a.h * 4;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (std::ptrdiff_t i = 0; i < n; i++) a.out[i] = 2.5f * a.x[i] + a.y[i];
}

// Five-point average; the edges clamp, as the texture sampler does. The
// interior of a row is one straight loop over its floats, which vectorises.
void cpuStencil(const Arrays& a, int threads) {
  const int w = a.w, h = a.h;
  const std::ptrdiff_t row = std::ptrdiff_t(w) * 4;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int j = 0; j < h; j++) {
    const float* c = a.x + j * row;
    const float* down = a.x + std::max(j - 1, 0) * row;
    const float* up = a.x + std::min(j + 1, h - 1) * row;
    float* o = a.out + j * row;
    auto texel = [&](int i) {
      std::ptrdiff_t k = std::ptrdiff_t(i) * 4, l = std::max(i - 1, 0) * std::ptrdiff_t(4),
                     r = std::min(i + 1, w - 1) * std::ptrdiff_t(4);
      for (int ch = 0; ch < 4; ch++) {
        o[k + ch] = 0.2f * ((((c[k + ch] + c[l + ch]) + c[r + ch]) + down[k + ch]) + up[k + ch]);
      }
    };
    texel(0);
    for (std::ptrdiff_t k = 4; k < row - 4; k++) {
      o[k] = 0.2f * ((((c[k] + c[k - 4]) + c[k + 4]) + down[k]) + up[k]);
    }
    if (w > 1) texel(w - 1);
  }
}

int allCores() { return std::max(1, omp_get_num_procs()); }

struct Kernel {
  const char* name;
  const char* prelude;
  const char* body;
  bool twoInputs;
  int bytesPerTexel;  // array data read and written once per texel
  void (*cpu)(const Arrays&, int threads);
};

const char* const STENCIL_BODY =
    " vec2 dx = vec2(xScale.x, 0.0), dy = vec2(0.0, xScale.y);\n"
    " gl_FragColor = 0.2 * ((((texture2D(x, location) + texture2D(x, location - dx))"
    " + texture2D(x, location + dx)) + texture2D(x, location - dy)) + texture2D(x, location + "
    "dy));\n";

const Kernel KERNELS[] = {
    {"add", "", " gl_FragColor = texture2D(x, location) + 0.5;\n", false, 32, cpuAdd},
    {"saxpy", "const float a = 2.5;\n",
     " gl_FragColor = a * texture2D(x, location) + texture2D(y, location);\n", true, 48, cpuSaxpy},
    // Five reads a texel, but neighbours come from cache: counted as one.
    {"stencil", "", STENCIL_BODY, false, 32, cpuStencil},
};
constexpr int KERNEL_COUNT = sizeof KERNELS / sizeof KERNELS[0];
constexpr int MAX_SIZES = 16;

// A kernel site builds its program for one destination and one set of
// arrays, so each kernel at each size has a site of its own.
KernelSite sites[KERNEL_COUNT][MAX_SIZES];

// One measured job, as the report reads it: seconds for the toolkit and for
// each reference that applies (negative: not measured), and the bytes of
// array data one job reads and writes.
struct Row {
  Row(std::string group, std::string name, int w = 0, int h = 0)
      : group(std::move(group)), name(std::move(name)), w(w), h(h) {}
  std::string group, name;
  int w, h;
  double bytes = 0;
  double toolkit = -1, firstPass = -1, gpuPass = -1;
  double oneCore = -1, allCores = -1, other = -1;
  std::string otherIs;
  double upload = -1, readBack = -1;
  long mismatches = 0;
};

// Compares with a tolerance of a few float roundings: the GPU may fuse or
// order operations differently.
long countMismatches(const std::vector<float>& got, const std::vector<float>& want) {
  long bad = 0;
  for (size_t i = 0; i < got.size(); i++) {
    if (!(std::fabs(got[i] - want[i]) <= 4e-6f * (1.0f + std::fabs(want[i])))) bad++;
  }
  return bad;
}

Row memcpyRow(size_t bytes, Repetition r) {
  std::vector<char> from(bytes, 1), to(bytes, 0);
  Row row{"memory", "memcpy"};
  row.bytes = 2.0 * bytes;  // read and written
  row.allCores = medianSeconds(
      [&] {
#pragma omp parallel for num_threads(allCores()) schedule(static)
        for (int part = 0; part < 64; part++) {
          size_t a = bytes * part / 64, b = bytes * (part + 1) / 64;
          std::memcpy(to.data() + a, from.data() + a, b - a);
        }
      },
      r);
  return row;
}

// A 2 x 1 array of ones and the first pass of x + 0.5 into `out`. The site
// is built once per process: the start-up child makes one of these.
struct TinyKernel {
  std::vector<float> data = std::vector<float>(8, 1.0f);
  GpuArray x, out;
  static inline KernelSite site;

  explicit TinyKernel(GpuContext& context)
      : x(&context, "x", 2, 1, data.data(), GL_RGBA32F_ARB),
        out(&context, "out_", 2, 1, nullptr, GL_RGBA32F_ARB) {
    runKernel(site, out, " gl_FragColor = texture2D(x, location) + 0.5;\n");
  }
};

// A pass through runKernel (which binds every source and looks its uniforms
// up by name) and through Framebuffer::run, each against the bare GL calls
// of one pass: the toolkit's own cost.
std::vector<Row> overheadRows(int w, int h, Repetition r) {
  GpuContext context(HEADLESS);
  std::vector<float> data(size_t(4) * w * h, 1.0f);
  GpuArray x(&context, "x", w, h, data.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray out(&context, "out_", w, h, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  static KernelSite sites[2];
  KernelSite& site = sites[w > 2];
  const char* body = " gl_FragColor = texture2D(x, location) + 0.5;\n";
  runKernel(site, out, body);
  auto bare = [&] {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, out.Framebuffer::id);
    glViewport(0, 0, w, h);
    glUseProgramObjectARB(site.program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, x.Texture::id);
    glBegin(GL_TRIANGLE_FAN);
    glTexCoord2f(0, 0);
    glVertex3f(-1, -1, 0);
    glTexCoord2f(1, 0);
    glVertex3f(1, -1, 0);
    glTexCoord2f(1, 1);
    glVertex3f(1, 1, 0);
    glTexCoord2f(0, 1);
    glVertex3f(-1, 1, 0);
    glEnd();
    context.gl().entries.finish();
  };
  auto throughKernel = [&] {
    runKernel(site, out, body);
    context.gl().entries.finish();
  };
  auto throughRun = [&] {
    out.run(site.program);
    context.gl().entries.finish();
  };
  std::vector<double> medians = interleavedMedians({bare, throughKernel, throughRun}, r);
  Row kernel{"overhead", "runKernel"}, run{"overhead", "Framebuffer::run"};
  for (Row* row : {&kernel, &run}) {
    row->w = w;
    row->h = h;
    row->bytes = 32.0 * w * h;
    row->other = medians[0];
    row->otherIs = "bare GL calls";
  }
  kernel.toolkit = medians[1];
  run.toolkit = medians[2];
  return {kernel, run};
}

Row measure(int k, int sizeIndex, int w, int h, const std::vector<float>& x,
            const std::vector<float>& y, const Options& options, Repetition r) {
  const Kernel& kernel = KERNELS[k];
  Row row{"kernel", kernel.name, w, h};
  row.bytes = double(kernel.bytesPerTexel) * w * h;
  size_t floats = size_t(4) * w * h;

  // CPU reference, timed on one core and on all.
  std::vector<float> want(floats), scratch(floats);
  Arrays one{x.data(), y.data(), want.data(), w, h};
  row.oneCore = medianSeconds([&] { kernel.cpu(one, 1); }, r);
  Arrays all{x.data(), y.data(), scratch.data(), w, h};
  row.allCores = medianSeconds([&] { kernel.cpu(all, allCores()); }, r);
  if (options.wrongReference) want[floats / 2] += 1.0f;

  GpuContext context(HEADLESS);
  context.prelude = kernel.prelude;
  GpuArray xGpu(&context, "x", w, h, x.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  std::unique_ptr<GpuArray> yGpu;
  if (kernel.twoInputs) {
    yGpu = std::make_unique<GpuArray>(&context, "y", w, h, y.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  }
  GpuArray out(&context, "out_", w, h, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  KernelSite& site = sites[k][sizeIndex];

  context.gl().entries.finish();
  auto start = Clock::now();
  runKernel(site, out, kernel.body);
  context.gl().entries.finish();
  row.firstPass = since(start);

  row.toolkit = medianSeconds(
      [&] {
        runKernel(site, out, kernel.body);
        context.gl().entries.finish();
      },
      r);

  if (GLEW_ARB_timer_query) {
    GLuint query;
    glGenQueries(1, &query);
    std::vector<double> gpu;
    for (int s = 0; s < std::max(1, r.series); s++) {
      glBeginQuery(GL_TIME_ELAPSED, query);
      runKernel(site, out, kernel.body);
      glEndQuery(GL_TIME_ELAPSED);
      GLuint64 ns = 0;
      glGetQueryObjectui64v(query, GL_QUERY_RESULT, &ns);
      gpu.push_back(ns * 1e-9);
    }
    glDeleteQueries(1, &query);
    std::sort(gpu.begin(), gpu.end());
    row.gpuPass = gpu[gpu.size() / 2];
  }

  std::vector<float> got(floats, -1.0f);
  out.read(got.data(), w, h, 0, 0);
  row.mismatches = countMismatches(got, want);

  row.upload = medianSeconds(
      [&] {
        xGpu.update(x.data());
        context.gl().entries.finish();
      },
      r);
  row.readBack = medianSeconds([&] { out.read(got.data(), w, h, 0, 0); }, r);
  return row;
}

// The stencil iterated `steps` times without leaving the GPU (iterateKernel),
// against the same steps on the CPU, ping-ponging two buffers.
Row iteratedRow(int w, int h, int steps, const std::vector<float>& x, const Options& options,
                Repetition r) {
  Row row{"iterated", "stencil x" + std::to_string(steps) + " in one process", w, h};
  row.bytes = 32.0 * w * h * steps;
  size_t floats = size_t(4) * w * h;
  std::vector<float> a(floats), b(floats);
  auto cpuSteps = [&](int threads) {
    std::copy(x.begin(), x.end(), a.begin());
    for (int s = 0; s < steps; s++) {
      cpuStencil(Arrays{a.data(), nullptr, b.data(), w, h}, threads);
      std::swap(a, b);
    }
  };
  row.oneCore = medianSeconds([&] { cpuSteps(1); }, r);
  row.allCores = medianSeconds([&] { cpuSteps(allCores()); }, r);
  std::vector<float> want = a;  // the last run's result
  if (options.wrongReference) want[floats / 2] += 1.0f;

  GpuContext context(HEADLESS);
  GpuArray state(&context, "x", w, h, x.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray next(&context, "out_", w, h, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  static KernelSite site;
  auto gpuSteps = [&] {
    state.update(x.data());
    iterateKernel(site, next, STENCIL_BODY, state, steps);
    context.gl().entries.finish();
  };
  gpuSteps();  // the first series, with the shader's compile: checked, not timed
  std::vector<float> got(floats, -1.0f);
  next.read(got.data(), w, h, 0, 0);
  row.mismatches = countMismatches(got, want);
  row.toolkit = medianSeconds(gpuSteps, r);
  return row;
}

// The arrays every row computes on, the same float for float as
// bench/report.py's bench_data.
void benchData(int w, int h, std::vector<float>& x, std::vector<float>& y) {
  size_t floats = size_t(4) * w * h;
  x.resize(floats);
  y.resize(floats);
  for (size_t i = 0; i < floats; i++) {
    x[i] = float(i % 1000) * 0.001f;
    y[i] = float(i % 777) * 0.01f;
  }
}

// ---- The kernel object's features, each against what it saves or should cost nothing ----

// Two outputs of one pass against two single-output passes that compute the
// same: the one pass reads its inputs once for both results.
Row twoOutputsRow(int w, int h, const Options& options, Repetition r) {
  Row row{"feature", "two outputs in one pass", w, h};
  row.bytes = 64.0 * w * h;  // two inputs read, two outputs written
  std::vector<float> x, y;
  benchData(w, h, x, y);
  size_t floats = x.size();
  std::vector<float> sum(floats), diff(floats);
  for (size_t i = 0; i < floats; i++) {
    sum[i] = x[i] + y[i];
    diff[i] = x[i] - y[i];
  }
  if (options.wrongReference) sum[floats / 2] += 1.0f;

  GpuContext context(HEADLESS);
  GpuArray xGpu(&context, "x", w, h, x.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray yGpu(&context, "y", w, h, y.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray sumGpu(&context, "sum", w, h, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray diffGpu(&context, "diff", w, h, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  gpgpu::KernelOptions both;
  both.outputs = {"sum", "diff"};
  gpgpu::Kernel once(context,
                     " vec4 a = texture2D(x, location), b = texture2D(y, location);\n"
                     " out_sum = a + b;\n out_diff = a - b;\n",
                     {"x", "y"}, both);
  gpgpu::Kernel add(context, " gl_FragColor = texture2D(x, location) + texture2D(y, location);\n",
                    {"x", "y"});
  gpgpu::Kernel subtract(
      context, " gl_FragColor = texture2D(x, location) - texture2D(y, location);\n", {"x", "y"});
  const gpgpu::Arrays inputs{&xGpu, &yGpu}, outputs{&sumGpu, &diffGpu};
  auto onePass = [&] {
    once.run(outputs, inputs);
    context.gl().entries.finish();
  };
  auto twoPasses = [&] {
    add.run(sumGpu, inputs);
    subtract.run(diffGpu, inputs);
    context.gl().entries.finish();
  };
  std::vector<double> medians = interleavedMedians({onePass, twoPasses}, r);
  row.toolkit = medians[0];
  row.other = medians[1];
  row.otherIs = "two single-output passes";

  std::vector<float> got(floats);
  for (const auto& pass : {std::function<void()>(onePass), std::function<void()>(twoPasses)}) {
    pass();
    sumGpu.read(got.data(), w, h, 0, 0);
    row.mismatches += countMismatches(got, sum);
    diffGpu.read(got.data(), w, h, 0, 0);
    row.mismatches += countMismatches(got, diff);
  }
  return row;
}

// A parameter given a new value on every call against the same value every
// call: a value is a uniform, so a new one should build and cost nothing.
Row parameterRow(int w, int h, const Options& options, Repetition r) {
  Row row{"feature", "parameter changed each call", w, h};
  row.bytes = 48.0 * w * h;
  std::vector<float> x, y;
  benchData(w, h, x, y);
  GpuContext context(HEADLESS);
  GpuArray xGpu(&context, "x", w, h, x.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray yGpu(&context, "y", w, h, y.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray out(&context, "out_", w, h, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  gpgpu::KernelOptions declared;
  declared.parameters = {{"a", gpgpu::ParamType::FLOAT}};
  gpgpu::Kernel kernel(context,
                       " gl_FragColor = a * texture2D(x, location) + texture2D(y, location);\n",
                       {"x", "y"}, declared);
  const gpgpu::Arrays inputs{&xGpu, &yGpu};
  int call = 0;
  float last = 0;
  auto changing = [&] {
    last = 1.0f + float(++call % 1000) * 0.001f;
    kernel.run(out, inputs, {{"a", gpgpu::Value(last)}});
    context.gl().entries.finish();
  };
  auto same = [&] {
    kernel.run(out, inputs, {{"a", gpgpu::Value(2.5f)}});
    context.gl().entries.finish();
  };
  std::vector<double> medians = interleavedMedians({changing, same}, r);
  row.toolkit = medians[0];
  row.other = medians[1];
  row.otherIs = "the same value each call";

  // The value of each kind's last call must have reached its pass.
  std::vector<float> got(x.size()), want(x.size());
  auto check = [&](float a) {
    for (size_t i = 0; i < x.size(); i++) want[i] = a * x[i] + y[i];
    if (options.wrongReference) want[x.size() / 2] += 1.0f;
    out.read(got.data(), w, h, 0, 0);
    row.mismatches += countMismatches(got, want);
  };
  changing();
  check(last);
  same();
  check(2.5f);
  return row;
}

// ---- Reductions ----

// The four channels' sums of a host array: the loop a user would write for
// all cores, OpenMP's reduction over an array section. It adds in double, as
// a sum of millions of floats should (and as fast: the loop waits on memory).
gpgpu::Float4 cpuSum(const float* x, std::ptrdiff_t texels, int threads) {
  double s[4] = {0, 0, 0, 0};
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : s[:4])
  for (std::ptrdiff_t i = 0; i < texels; i++) {
    for (int c = 0; c < 4; c++) s[c] += x[4 * i + c];
  }
  return {float(s[0]), float(s[1]), float(s[2]), float(s[3])};
}

// The GPU's sum (Reducer: passes over blocks of texels, four floats read
// back) against the OpenMP loops over the host copy, against one
// element-wise pass over the same array (the least any reduction that reads
// it once can cost), and against reading the whole array back, which
// bench/report.py adds NumPy's np.sum to. All of them in one interleaved set
// of series.
Row reduceRow(int w, int h, const Options& options, Repetition r) {
  Row row{"reduce", "sum", w, h};
  row.bytes = 16.0 * w * h;
  std::vector<float> x, y;
  benchData(w, h, x, y);
  const std::ptrdiff_t texels = std::ptrdiff_t(w) * h;
  GpuContext context(HEADLESS);
  GpuArray xGpu(&context, "x", w, h, x.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray out(&context, "out_", w, h, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  gpgpu::Reducer reducer(context);
  gpgpu::Kernel pass(context, " gl_FragColor = texture2D(x, location) + 0.5;\n", {"x"});
  std::vector<float> host(x.size());
  gpgpu::Float4 gpu{}, one{}, all{};
  auto gpuSum = [&] { gpu = reducer.reduce(xGpu, gpgpu::ReduceOp::SUM); };
  auto onePass = [&] {
    pass.run(out, {&xGpu});
    context.gl().entries.finish();
  };
  auto readBack = [&] { xGpu.read(host.data(), w, h, 0, 0); };
  auto allLoop = [&] { all = cpuSum(x.data(), texels, allCores()); };
  auto oneLoop = [&] { one = cpuSum(x.data(), texels, 1); };
  // After the all-core loop, whose threads spin for a while before they
  // sleep, comes the one-core loop, which they do not slow, rather than the
  // GPU's, which needs every core.
  std::vector<double> medians =
      interleavedMedians({gpuSum, onePass, readBack, allLoop, oneLoop}, r);
  row.toolkit = medians[0];
  row.other = medians[1];
  row.otherIs = "one element-wise pass";
  row.readBack = medians[2];
  row.allCores = medians[3];
  row.oneCore = medians[4];

  // Against the sum in double: the GPU's tree within its log2(texels) + 2
  // roundings of the sum of magnitudes (every value here is positive), the
  // loops within the rounding of their double to float.
  for (int c = 0; c < 4; c++) {
    double exact = 0;
    for (std::ptrdiff_t i = 0; i < texels; i++) exact += x[4 * i + c];
    if (options.wrongReference) exact += 1.0 + exact * 1e-3;
    double tree = (std::log2(double(texels)) + 2) * std::ldexp(exact, -24);
    double rounded = std::ldexp(exact, -23);
    row.mismatches += !(std::fabs(gpu[c] - exact) <= tree);
    row.mismatches += !(std::fabs(one[c] - exact) <= rounded);
    row.mismatches += !(std::fabs(all[c] - exact) <= rounded);
  }
  if (host != x) row.mismatches++;
  return row;
}

// ---- For bench/python_rows.py: the C++ side of the Python module's cost a call ----

// Answers each line "call N" or "new N" on standard input with the seconds
// that N calls took, so that the Python module's calls and these can be
// timed in turn, series by series. A call is one 2 x 1 pass of the kernel
// object with its result read back, which waits for the pass: into an array
// kept from call to call ("call"), or into one made for the call ("new"), as
// `kernel(x=x)` makes one in Python.
int serve() {
  GpuContext context(HEADLESS);
  std::vector<float> data(8, 1.0f), host(8, 0.0f);
  GpuArray x(&context, "x", 2, 1, data.data(), GL_RGBA32F_ARB, NO_MIPMAPS);
  GpuArray out(&context, "out_", 2, 1, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
  gpgpu::Kernel kernel(context, " gl_FragColor = texture2D(x, location) + 0.5;\n", {"x"});
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    char what[16] = "";
    long calls = 0;
    if (std::sscanf(line, "%15s %ld", what, &calls) != 2 || calls < 1 ||
        (std::strcmp(what, "call") != 0 && std::strcmp(what, "new") != 0)) {
      std::fprintf(stderr, "bench: --serve takes lines \"call N\" or \"new N\"\n");
      return 2;
    }
    bool keep = std::strcmp(what, "call") == 0;
    auto start = Clock::now();
    for (long i = 0; i < calls; i++) {
      if (keep) {
        kernel.run(out, {&x});
        out.read(host.data(), 2, 1, 0, 0);
      } else {
        GpuArray made(&context, "made", 2, 1, nullptr, GL_RGBA32F_ARB, NO_MIPMAPS);
        kernel.run(made, {&x});
        made.read(host.data(), 2, 1, 0, 0);
      }
    }
    double seconds = since(start);
    if (host[0] != 1.5f) return 1;
    std::printf("%.9g\n", seconds);
    std::fflush(stdout);
  }
  return 0;
}

// ---- Context start-up: one GL context per process, so each is timed in a child ----

// In the child: from asking for the context to the end of a first 2 x 1 pass.
int startUp(ContextKind kind) {
  auto start = Clock::now();
  GpuContext context(kind);
  TinyKernel tiny(context);
  float result[8];
  tiny.out.read(result, 2, 1, 0, 0);
  double seconds = since(start);
  if (result[0] != 1.5f) return 1;
  std::printf("%.6f\n", seconds);
  return 0;
}

// Median start-up in seconds over `runs` children of this program, or -1
// when they fail (no display for the window, say).
double medianStartUp(const char* kind, int runs) {
  std::vector<double> seconds;
  for (int i = 0; i < runs; i++) {
    int out[2];
    if (pipe(out) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl("/proc/self/exe", "gpgpu-bench", "--start-up", kind, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char text[64] = {0};
    ssize_t n = read(out[0], text, sizeof text - 1);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (child < 0 || n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    seconds.push_back(std::atof(text));
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// The measurements, for the report to read by column name; "#" lines say
// what machine they come from.
void writeRaw(std::FILE* f, const std::vector<Row>& rows) {
  std::fprintf(f, "# renderer: %s\n# version: %s\n# cpu threads: %d\n",
               reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
               reinterpret_cast<const char*>(glGetString(GL_VERSION)), allCores());
  std::fprintf(f,
               "group,case,width,height,bytes,toolkit_s,first_pass_s,gpu_pass_s,one_core_s,"
               "all_cores_s,other_s,other_is,upload_s,read_back_s,mismatches\n");
  auto number = [](double v) {
    char text[32] = "";
    if (v >= 0) std::snprintf(text, sizeof text, "%.9g", v);
    return std::string(text);
  };
  for (const Row& r : rows) {
    std::fprintf(f, "%s,%s,%d,%d,%.0f,%s,%s,%s,%s,%s,%s,%s,%s,%s,%ld\n", r.group.c_str(),
                 r.name.c_str(), r.w, r.h, r.bytes, number(r.toolkit).c_str(),
                 number(r.firstPass).c_str(), number(r.gpuPass).c_str(), number(r.oneCore).c_str(),
                 number(r.allCores).c_str(), number(r.other).c_str(), r.otherIs.c_str(),
                 number(r.upload).c_str(), number(r.readBack).c_str(), r.mismatches);
  }
}

int usage(const char* message) {
  std::fprintf(stderr,
               "bench: %s\nusage: gpgpu-bench [--smoke] [--raw FILE] [--wrong-reference] | "
               "--start-up window|headless | --serve\n",
               message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The rows measure llvmpipe's own count, a thread a core, as the peers
  // and the CPU loops beside them run: the sizes go from 2 x 1 up, and the
  // first array would settle an adaptive context at none. The adaptive
  // default has rows of its own (bench/python_rows.py).
  if (!std::getenv("LP_NUM_THREADS")) {
    gpgpu::requestRendererThreads(int(std::max(1u, std::thread::hardware_concurrency())));
  }
  Options options;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--smoke") {
      options.smoke = true;
    } else if (arg == "--wrong-reference") {
      options.wrongReference = true;
    } else if (arg == "--start-up" && i + 1 < argc) {
      std::string kind = argv[++i];
      if (kind != "window" && kind != "headless")
        return usage("--start-up takes window or headless");
      return startUp(kind == "window" ? WINDOW : HEADLESS);
    } else if (arg == "--serve") {
      return serve();
    } else if (arg == "--raw" && i + 1 < argc) {
      options.raw = argv[++i];
    } else {
      return usage(("unknown or incomplete option " + arg).c_str());
    }
  }
  std::FILE* raw = options.raw.empty() ? stdout : std::fopen(options.raw.c_str(), "w");
  if (!raw) {
    std::fprintf(stderr, "bench: cannot write %s\n", options.raw.c_str());
    return 2;
  }
  Repetition r = options.smoke ? Repetition{1, 0} : Repetition{7, 0.05};
  // 2 x 1 texels up to 2048 x 2048, about four times the texels a step.
  std::vector<std::pair<int, int>> sizes;
  for (int w = 2, h = 1; w <= 2048 && h <= 2048; w *= 2, h *= 2) sizes.push_back({w, h});
  sizes.push_back({2048, 2048});
  if (options.smoke) sizes.resize(3);

  std::vector<Row> rows;
  // Before this process makes its own context: children time each kind.
  std::fprintf(stderr, "bench: context start-up\n");
  int startUpRuns = options.smoke ? 1 : 7;
  Row startRow{"start-up", "context and first 2x1 pass", 2, 1};
  startRow.toolkit = medianStartUp("headless", startUpRuns);
  startRow.other = medianStartUp("window", startUpRuns);
  startRow.otherIs = "GLUT window";
  if (startRow.toolkit < 0) {
    std::fprintf(stderr, "bench: a headless context could not start\n");
    return 1;
  }

  GpuContext context(HEADLESS);  // no window needed: every pass renders into an array
  std::fprintf(stderr, "bench: memory bandwidth\n");
  rows.push_back(memcpyRow(options.smoke ? (8u << 20) : (256u << 20), r));
  rows.push_back(startRow);
  std::fprintf(stderr, "bench: the toolkit's own cost a pass\n");
  for (int side : {1, 1024}) {
    for (const Row& row : overheadRows(side == 1 ? 2 : side, side, r)) rows.push_back(row);
  }

  long mismatches = 0;
  auto check = [&](const Row& row) {
    if (!row.mismatches) return;
    std::fprintf(stderr, "bench: %s %dx%d: %ld floats differ from the CPU result\n",
                 row.name.c_str(), row.w, row.h, row.mismatches);
    mismatches += row.mismatches;
  };
  std::vector<float> x, y;
  for (int k = 0; k < KERNEL_COUNT; k++) {
    for (size_t s = 0; s < sizes.size(); s++) {
      auto [w, h] = sizes[s];
      std::fprintf(stderr, "bench: %-7s %4dx%-4d (%zu of %zu)\n", KERNELS[k].name, w, h,
                   k * sizes.size() + s + 1, KERNEL_COUNT * sizes.size());
      benchData(w, h, x, y);
      rows.push_back(measure(k, int(s), w, h, x, y, options, r));
      check(rows.back());
    }
  }
  int side = options.smoke ? 64 : 1024, steps = options.smoke ? 10 : 100;
  std::fprintf(stderr, "bench: stencil, %d steps at %dx%d\n", steps, side, side);
  benchData(side, side, x, y);
  rows.push_back(iteratedRow(side, side, steps, x, options, r));
  check(rows.back());

  std::fprintf(stderr, "bench: kernel objects: two outputs, parameters\n");
  rows.push_back(twoOutputsRow(side, side, options, r));
  check(rows.back());
  for (int w : {2, side}) {
    rows.push_back(parameterRow(w, w == 2 ? 1 : side, options, r));
    check(rows.back());
  }
  int reduceSide = options.smoke ? 64 : 2048;
  std::fprintf(stderr, "bench: sum at %dx%d\n", reduceSide, reduceSide);
  rows.push_back(reduceRow(reduceSide, reduceSide, options, r));
  check(rows.back());

  writeRaw(raw, rows);
  if (raw != stdout ? std::fclose(raw) != 0 : std::fflush(raw) != 0) {
    std::fprintf(stderr, "bench: cannot write %s\n", options.raw.c_str());
    return 2;
  }
  if (mismatches) {
    std::fprintf(stderr, "bench: mismatch: the GPU results differ from the CPU results\n");
    return 1;
  }
  return 0;
}
