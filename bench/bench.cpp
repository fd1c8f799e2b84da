// How fast kernels run through the toolkit as arrays grow, beside the same
// computations as plain C++ loops and the machine's memory bandwidth.
//
// Every figure is a median over several timed series taken after a warm-up;
// every GL pass ends in glFinish, so a series times completed work only. The
// first pass of each kernel is reported on its own: it includes compiling and
// linking the shader, and a software renderer's translation to machine code.

#include <GL/glew.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
  bool smoke = false;           // tiny sizes, one repetition: proves the program works
  bool wrongReference = false;  // corrupts the CPU reference: proves the check can fail
  std::string csv = "bench.csv";
  std::string png = "bench.png";
};

struct Repetition {
  int series;            // timed series after the warm-up
  double seriesSeconds;  // each series lasts at least this long
};

// Median seconds per call of `call` over `r.series` series; the first call,
// untimed, is the warm-up and sizes the series.
double medianSeconds(const std::function<void()>& call, Repetition r) {
  auto start = Clock::now();
  call();
  double once = std::max(since(start), 1e-7);
  int calls = std::max(1, int(r.seriesSeconds / once));
  std::vector<double> perCall;
  for (int s = 0; s < r.series; s++) {
    start = Clock::now();
    for (int i = 0; i < calls; i++) call();
    perCall.push_back(since(start) / calls);
  }
  std::sort(perCall.begin(), perCall.end());
  return perCall[perCall.size() / 2];
}

// ---- The computations, as plain loops over rows [y0, y1) of w x h texels ----

struct Arrays {
  const float* x;
  const float* y;
  float* out;
  int w, h;
};

const float SAXPY_A = 2.5f;

void cpuAdd(const Arrays& a, int y0, int y1) {
  for (size_t i = size_t(y0) * a.w * 4; i < size_t(y1) * a.w * 4; i++) a.out[i] = a.x[i] + 0.5f;
}

void cpuSaxpy(const Arrays& a, int y0, int y1) {
  for (size_t i = size_t(y0) * a.w * 4; i < size_t(y1) * a.w * 4; i++) {
    a.out[i] = SAXPY_A * a.x[i] + a.y[i];
  }
}

// Five-point average with clamp-to-edge, as the texture sampler gives it.
void cpuStencil(const Arrays& a, int y0, int y1) {
  auto at = [&](int i, int j, int c) {
    i = std::clamp(i, 0, a.w - 1);
    j = std::clamp(j, 0, a.h - 1);
    return a.x[(size_t(j) * a.w + i) * 4 + c];
  };
  for (int j = y0; j < y1; j++) {
    for (int i = 0; i < a.w; i++) {
      for (int c = 0; c < 4; c++) {
        a.out[(size_t(j) * a.w + i) * 4 + c] =
            0.2f * ((((at(i, j, c) + at(i - 1, j, c)) + at(i + 1, j, c)) + at(i, j - 1, c)) +
                    at(i, j + 1, c));
      }
    }
  }
}

// One thread per core, started once, so that the all-core loops pay for
// waking their threads on each call, not for creating them.
class CorePool {
 public:
  using Rows = std::function<void(int, int)>;

  CorePool() : count(std::max(1, int(std::thread::hardware_concurrency()))) {
    for (int t = 1; t < count; t++) workers.emplace_back([this, t] { work(t); });
  }
  ~CorePool() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      generation++;
    }
    wake.notify_all();
    for (std::thread& worker : workers) worker.join();
  }

  // Runs `rows` over [0, h) split evenly across the threads; returns when all are done.
  void run(const Rows& rows, int h) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      job = &rows;
      height = h;
      pending = count - 1;
      generation++;
    }
    wake.notify_all();
    rows(0, h / count);  // the calling thread takes the first part
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return pending == 0; });
  }

 private:
  void work(int t) {
    long seen = 0;
    while (true) {
      const Rows* rows;
      int h;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return generation != seen; });
        seen = generation;
        if (stopping) return;
        rows = job;
        h = height;
      }
      (*rows)(int(long(h) * t / count), int(long(h) * (t + 1) / count));
      std::lock_guard<std::mutex> lock(mutex);
      if (--pending == 0) done.notify_one();
    }
  }

  const int count;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable wake, done;
  const Rows* job = nullptr;
  int height = 0, pending = 0;
  long generation = 0;
  bool stopping = false;
};

CorePool& cores() {
  static CorePool pool;
  return pool;
}

struct Kernel {
  const char* name;
  const char* prelude;
  const char* body;
  bool twoInputs;
  int bytesPerTexel;  // array data read and written once per texel
  void (*cpu)(const Arrays&, int, int);
};

const Kernel KERNELS[] = {
    {"add", "", " gl_FragColor = texture2D(x, location) + 0.5;\n", false, 32, cpuAdd},
    {"saxpy", "const float a = 2.5;\n",
     " gl_FragColor = a * texture2D(x, location) + texture2D(y, location);\n", true, 48, cpuSaxpy},
    // Five reads a texel, but neighbours come from cache: counted as one.
    {"stencil", "",
     " vec2 dx = vec2(xScale.x, 0.0), dy = vec2(0.0, xScale.y);\n"
     " gl_FragColor = 0.2 * ((((texture2D(x, location) + texture2D(x, location - dx))"
     " + texture2D(x, location + dx)) + texture2D(x, location - dy)) + texture2D(x, location + "
     "dy));\n",
     false, 32, cpuStencil},
};
constexpr int KERNEL_COUNT = sizeof KERNELS / sizeof KERNELS[0];
constexpr int MAX_SIZES = 16;

// A kernel site builds its program for one destination and one set of
// arrays, so each kernel at each size has a site of its own.
KernelSite sites[KERNEL_COUNT][MAX_SIZES];

struct Row {
  const Kernel* kernel;
  int w, h;
  double firstPass, perPass, gpuPass;  // seconds; gpuPass < 0: no timer query
  double cpuOne, cpuAll;               // seconds per computation
  double upload, readBack;             // seconds per array
  long mismatches;
};

double texelsOf(const Row& r) { return double(r.w) * r.h; }
double gbPerSecond(double bytes, double seconds) { return bytes / seconds * 1e-9; }

// Compares with a tolerance of a few float roundings: the GPU may fuse or
// order operations differently.
long countMismatches(const std::vector<float>& got, const std::vector<float>& want) {
  long bad = 0;
  for (size_t i = 0; i < got.size(); i++) {
    if (!(std::fabs(got[i] - want[i]) <= 4e-6f * (1.0f + std::fabs(want[i])))) bad++;
  }
  return bad;
}

double memcpyBandwidth(size_t bytes, Repetition r) {
  std::vector<char> from(bytes, 1), to(bytes, 0);
  double seconds = medianSeconds(
      [&] {
        cores().run(
            [&](int part0, int part1) {
              size_t a = bytes * part0 / 64, b = bytes * part1 / 64;
              std::memcpy(to.data() + a, from.data() + a, b - a);
            },
            64);
      },
      r);
  return gbPerSecond(2.0 * bytes, seconds);  // read and written
}

// A 2 x 1 array of ones and the first pass of x + 0.5 into `out`. The site
// is built once per process: the overhead row and the start-up child each
// make one of these.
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

// One pass through the toolkit against the GL calls it makes, for 2 x 1.
void overhead(Repetition r, double& toolkit, double& bare) {
  GpuContext context(HEADLESS);
  TinyKernel tiny(context);
  GpuArray& out = tiny.out;
  KernelSite& site = TinyKernel::site;
  toolkit = medianSeconds(
      [&] {
        out.run(site.program);
        glFinish();
      },
      r);
  bare = medianSeconds(
      [&] {
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, out.Framebuffer::id);
        glViewport(0, 0, 2, 1);
        glUseProgramObjectARB(site.program);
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
        glFinish();
      },
      r);
}

Row measure(int k, int sizeIndex, int w, int h, const std::vector<float>& x,
            const std::vector<float>& y, const Options& options, Repetition r) {
  const Kernel& kernel = KERNELS[k];
  Row row{&kernel, w, h, 0, 0, -1, 0, 0, 0, 0, 0};
  size_t floats = size_t(4) * w * h;

  // CPU reference, timed on one core and on all.
  std::vector<float> want(floats), scratch(floats);
  Arrays one{x.data(), y.data(), want.data(), w, h};
  row.cpuOne = medianSeconds([&] { kernel.cpu(one, 0, h); }, r);
  Arrays all{x.data(), y.data(), scratch.data(), w, h};
  row.cpuAll =
      medianSeconds([&] { cores().run([&](int a, int b) { kernel.cpu(all, a, b); }, h); }, r);
  if (options.wrongReference) want[floats / 2] += 1.0f;

  GpuContext context(HEADLESS);
  context.prelude = kernel.prelude;
  GpuArray xGpu(&context, "x", w, h, x.data(), GL_RGBA32F_ARB);
  std::unique_ptr<GpuArray> yGpu;
  if (kernel.twoInputs) {
    yGpu = std::make_unique<GpuArray>(&context, "y", w, h, y.data(), GL_RGBA32F_ARB);
  }
  GpuArray out(&context, "out_", w, h, nullptr, GL_RGBA32F_ARB);
  KernelSite& site = sites[k][sizeIndex];

  glFinish();
  auto start = Clock::now();
  runKernel(site, out, kernel.body);
  glFinish();
  row.firstPass = since(start);

  row.perPass = medianSeconds(
      [&] {
        runKernel(site, out, kernel.body);
        glFinish();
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
        xGpu.upload(x.data(), GL_RGBA32F_ARB);
        glFinish();
      },
      r);
  row.readBack = medianSeconds([&] { out.read(got.data(), w, h, 0, 0); }, r);
  return row;
}

void writeCsv(const std::string& path, const std::vector<Row>& rows, double memcpyGbs) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "bench: cannot write %s\n", path.c_str());
    std::exit(2);
  }
  std::fprintf(f,
               "kernel,width,height,texels,first_pass_ms,median_pass_ms,gpu_pass_ms,ns_per_texel,"
               "gb_per_s,cpu_one_core_gb_per_s,cpu_all_cores_gb_per_s,memcpy_gb_per_s,"
               "upload_gb_per_s,read_back_gb_per_s,mismatches\n");
  for (const Row& r : rows) {
    double bytes = r.kernel->bytesPerTexel * texelsOf(r), arrayBytes = 16 * texelsOf(r);
    char gpu[32] = "NA";
    if (r.gpuPass >= 0) std::snprintf(gpu, sizeof gpu, "%.6f", r.gpuPass * 1e3);
    std::fprintf(f, "%s,%d,%d,%.0f,%.6f,%.6f,%s,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%ld\n",
                 r.kernel->name, r.w, r.h, texelsOf(r), r.firstPass * 1e3, r.perPass * 1e3, gpu,
                 r.perPass / texelsOf(r) * 1e9, gbPerSecond(bytes, r.perPass),
                 gbPerSecond(bytes, r.cpuOne), gbPerSecond(bytes, r.cpuAll), memcpyGbs,
                 gbPerSecond(arrayBytes, r.upload), gbPerSecond(arrayBytes, r.readBack),
                 r.mismatches);
  }
  std::fclose(f);
}

// gnuplot's single-quoted strings take '' for a quote and nothing else is
// special in them, so a path cannot turn into commands.
std::string gnuplotString(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

bool writePlot(const std::string& png, const std::string& csv, double memcpyGbs) {
  std::FILE* gp = popen("gnuplot", "w");  // a fixed command: nothing from outside reaches the shell
  if (!gp) return false;
  std::string script =
      "set terminal pngcairo size 1000,650\n"
      "set output " +
      gnuplotString(png) +
      "\n"
      "set datafile separator ','\n"
      "set key outside right\n"
      "set logscale xy\n"
      "set grid\n"
      "set xlabel 'array size (texels, 16 bytes each)'\n"
      "set ylabel 'GB/s of array data read and written'\n"
      "set title " +
      gnuplotString("Kernel throughput: toolkit on " +
                    std::string(reinterpret_cast<const char*>(glGetString(GL_RENDERER))) +
                    " vs CPU loops") +
      "\n";
  std::string data = gnuplotString(csv);
  auto series = [&](const char* kernel, int column, const char* label, const char* style) {
    return data + " using 4:(strcol(1) eq '" + kernel + "' ? $" + std::to_string(column) +
           " : 1/0) with linespoints " + style + " title '" + kernel + ": " + label + "'";
  };
  std::string plot = "plot ";
  const char* colours[] = {"lc rgb '#1f77b4'", "lc rgb '#d62728'", "lc rgb '#2ca02c'"};
  int i = 0;
  for (const Kernel& k : KERNELS) {
    std::string c = colours[i++];
    plot += series(k.name, 9, "toolkit", (c + " lw 2 pt 7").c_str()) + ", ";
    plot += series(k.name, 10, "1 core", (c + " dt 2 pt 6").c_str()) + ", ";
    plot += series(k.name, 11, "all cores", (c + " dt 3 pt 4").c_str()) + ", ";
  }
  char ceiling[64];
  std::snprintf(ceiling, sizeof ceiling, "%.6g", memcpyGbs);
  plot += std::string(ceiling) + " with lines lc rgb 'black' lw 2 title 'memcpy, all cores'\n";
  script += plot;
  std::fputs(script.c_str(), gp);
  return pclose(gp) == 0;
}

void printTable(const std::vector<Row>& rows, double memcpyGbs, double toolkit, double bare) {
  std::printf("GL_RENDERER: %s\nGL_VERSION:  %s\nCPU threads: %u\n\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
              reinterpret_cast<const char*>(glGetString(GL_VERSION)),
              std::thread::hardware_concurrency());
  std::printf("memcpy, all cores: %.2f GB/s (read + written)\n", memcpyGbs);
  std::printf("run() of a 2x1 array: %.1f us a pass; the bare GL calls: %.1f us; ratio %.2f\n\n",
              toolkit * 1e6, bare * 1e6, toolkit / bare);
  std::printf("%-8s %11s %9s %10s %10s %10s %8s %8s %8s %7s %7s %7s %8s %8s\n", "kernel", "size",
              "first ms", "ms/pass", "GPU ms", "ns/texel", "GB/s", "1core", "allcore", "x1core",
              "xall", "xmemcpy", "up GB/s", "down");
  for (const Row& r : rows) {
    double bytes = r.kernel->bytesPerTexel * texelsOf(r), arrayBytes = 16 * texelsOf(r);
    double gbs = gbPerSecond(bytes, r.perPass);
    char size[32], gpu[32];
    std::snprintf(size, sizeof size, "%dx%d", r.w, r.h);
    if (r.gpuPass >= 0) {
      std::snprintf(gpu, sizeof gpu, "%.3f", r.gpuPass * 1e3);
    } else {
      std::snprintf(gpu, sizeof gpu, "no query");
    }
    std::printf(
        "%-8s %11s %9.2f %10.4f %10s %10.4g %8.3f %8.3f %8.3f %7.2f %7.2f %7.3f %8.3f %8.3f\n",
        r.kernel->name, size, r.firstPass * 1e3, r.perPass * 1e3, gpu,
        r.perPass / texelsOf(r) * 1e9, gbs, gbPerSecond(bytes, r.cpuOne),
        gbPerSecond(bytes, r.cpuAll), r.cpuOne / r.perPass, r.cpuAll / r.perPass, gbs / memcpyGbs,
        gbPerSecond(arrayBytes, r.upload), gbPerSecond(arrayBytes, r.readBack));
  }
  if (!GLEW_ARB_timer_query) std::printf("\nGPU ms: this context has no GL_ARB_timer_query\n");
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

// Median start-up in ms over `runs` children of this program, or -1 when
// they fail (no display for the window, say).
double medianStartUp(const char* kind, int runs) {
  std::vector<double> ms;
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
    ms.push_back(std::atof(text) * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int usage(const char* message) {
  std::fprintf(stderr,
               "bench: %s\nusage: gpgpu-bench [--smoke] [--csv FILE] [--png FILE] "
               "[--wrong-reference] | --start-up window|headless\n",
               message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
    } else if ((arg == "--csv" || arg == "--png") && i + 1 < argc) {
      (arg == "--csv" ? options.csv : options.png) = argv[++i];
    } else {
      return usage(("unknown or incomplete option " + arg).c_str());
    }
  }
  Repetition r = options.smoke ? Repetition{1, 0} : Repetition{7, 0.05};
  // 2 x 1 texels up to 2048 x 2048, about four times the texels a step.
  std::vector<std::pair<int, int>> sizes;
  for (int w = 2, h = 1; w <= 2048 && h <= 2048; w *= 2, h *= 2) sizes.push_back({w, h});
  sizes.push_back({2048, 2048});
  if (options.smoke) sizes.resize(3);

  // Before this process makes its own context: children time each kind.
  std::fprintf(stderr, "bench: context start-up\n");
  int startUpRuns = options.smoke ? 1 : 7;
  double headlessMs = medianStartUp("headless", startUpRuns);
  double windowMs = medianStartUp("window", startUpRuns);

  GpuContext context(HEADLESS);  // no window needed: every pass renders into an array
  std::fprintf(stderr, "bench: memory bandwidth\n");
  double memcpyGbs = memcpyBandwidth(options.smoke ? (8u << 20) : (256u << 20), r);
  double toolkit, bare;
  overhead(r, toolkit, bare);

  std::vector<Row> rows;
  long mismatches = 0;
  for (int k = 0; k < KERNEL_COUNT; k++) {
    for (size_t s = 0; s < sizes.size(); s++) {
      auto [w, h] = sizes[s];
      std::fprintf(stderr, "bench: %-7s %4dx%-4d (%zu of %zu)\n", KERNELS[k].name, w, h,
                   k * sizes.size() + s + 1, KERNEL_COUNT * sizes.size());
      size_t floats = size_t(4) * w * h;
      std::vector<float> x(floats), y(floats);
      for (size_t i = 0; i < floats; i++) {
        x[i] = float(i % 1000) * 0.001f;
        y[i] = float(i % 777) * 0.01f;
      }
      rows.push_back(measure(k, int(s), w, h, x, y, options, r));
      if (rows.back().mismatches) {
        std::fprintf(stderr, "bench: %s %dx%d: %ld of %zu floats differ from the CPU result\n",
                     KERNELS[k].name, w, h, rows.back().mismatches, floats);
        mismatches += rows.back().mismatches;
      }
    }
  }

  printTable(rows, memcpyGbs, toolkit, bare);
  auto startUpText = [](double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return ms < 0 ? std::string("failed (no display?)") : std::string(text);
  };
  std::printf(
      "\ncontext start-up to the first finished 2x1 pass (median of %d processes): "
      "headless %s, GLUT window %s\n",
      startUpRuns, startUpText(headlessMs).c_str(), startUpText(windowMs).c_str());
  writeCsv(options.csv, rows, memcpyGbs);
  if (!writePlot(options.png, options.csv, memcpyGbs)) {
    std::fprintf(stderr, "bench: gnuplot could not write %s\n", options.png.c_str());
    return 1;
  }
  std::fprintf(stderr, "bench: wrote %s and %s\n", options.csv.c_str(), options.png.c_str());
  if (mismatches) {
    std::fprintf(stderr, "bench: mismatch: the GPU results differ from the CPU results\n");
    return 1;
  }
  return 0;
}
