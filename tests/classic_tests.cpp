// The original API's steps of a pass taken one at a time, as programs that
// drive their own shaders call them: a site's program bound by hand, drawn
// with the framebuffer's own run and timedRun, and programs read from files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "classic/global_names.h"
#include "classic/site.h"
#include "classic/site_parts.h"
#include "gl/program.h"
#include "lib/kernel.h"
#include "rules/dialect.h"
#include "tests/gl_support.h"

namespace {

using gpgpu::Error;
using gpgpu::ErrorKind;

// A file of `text` in /tmp, removed with the object.
class TextFile {
 public:
  explicit TextFile(const std::string& text) {
    int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
  }
  ~TextFile() { std::remove(path_); }
  const char* path() const { return path_; }

 private:
  char path_[32] = "/tmp/gpgpu-shaderXXXXXX";
};

// The timing line's exact form, printed again from the figures read back
// from it: equal text means the line had that form to the letter.
void expectTimingLine(const std::string& line, int width, int height) {
  double ms = 0, ns = 0, gpixels = 0;
  int w = 0, h = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%lf ms to draw %dx%d pixels: %lf ns/pixel; %lf", &ms, &w, &h,
                        &ns, &gpixels),
            5)
      << line;
  char again[200];
  std::snprintf(again, sizeof again,
                "%.3f ms to draw %dx%d pixels: %.2f ns/pixel; %.2f Gpixels/second\n", ms, w, h, ns,
                gpixels);
  EXPECT_EQ(line, again);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
}

// Three arrays of distinct sizes and a destination, and a body that reads
// two of them and the scales of the third and of the destination.
struct Scene {
  GpuContext context{contextKind};
  std::vector<float> a = ramp(8), b = ramp(8, 10);
  GpuArray A{&context, "a", 2, 1, a.data(), GL_RGBA32F_ARB};
  GpuArray B{&context, "b", 2, 1, b.data(), GL_RGBA32F_ARB};
  GpuArray S{&context, "s", 4, 2, nullptr, GL_RGBA32F_ARB};  // only its scale is read
  GpuArray out{&context, "out_", 2, 1, nullptr, GL_RGBA32F_ARB};
  static constexpr const char* body =
      " gl_FragColor = texture2D(a, location) + 100.0 * texture2D(b, location)"
      " + 1000.0 * vec4(sScale, out_Scale);\n";

  // What the body computes: b on unit 1 behind a on unit 0, s's scale
  // (1/4, 1/2) and the destination's (1/2, 1).
  std::vector<float> expected() const {
    const float scales[4] = {0.25f, 0.5f, 0.5f, 1.0f};
    std::vector<float> result;
    for (int i = 0; i < 8; i++) result.push_back(a[i] + 100 * b[i] + 1000 * scales[i % 4]);
    return result;
  }
};

// bindUniforms gives each source its unit in the context's order and every
// array its scale; the array's run and timedRun, or those of a bare
// Framebuffer aimed at it, then draw the site's program as the site itself
// does, timedRun with the timing line after.
TEST(ClassicPass, BindUniformsThenRunOrTimedRun) {
  struct Case {
    const char* name;
    bool timed, bare;
  } cases[] = {{"run", false, false},
               {"timedRun", true, false},
               {"a bare Framebuffer's run", false, true},
               {"a bare Framebuffer's timedRun", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    static KernelSite sites[2][2];
    KernelSite& site = sites[c.bare][c.timed];
    prepareKernel(site, scene.out, Scene::body);
    bindUniforms(scene.out, site.program);
    Framebuffer bare(&scene.out);
    testing::internal::CaptureStdout();
    if (c.bare && c.timed) {
      bare.timedRun(site.program);
    } else if (c.bare) {
      bare.run(site.program);
    } else if (c.timed) {
      scene.out.timedRun(site.program);
    } else {
      scene.out.run(site.program);
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(readAll(scene.out), scene.expected());
    if (c.timed) {
      expectTimingLine(printed, 2, 1);
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

// bindSourceArray puts an array behind the sampler of the name given, on
// the unit given, with that array's scale; the one bound last is the one
// read, whichever unit the other holds. setScaleUniform sets a name's scale
// alone, and does nothing for a name whose scale the program does not use.
TEST(ClassicPass, BindSourceArrayAndSetScaleUniformByName) {
  GpuContext context(contextKind);
  std::vector<float> narrow = ramp(8), wide = ramp(16, 100);
  GpuArray a(&context, "a", 2, 1, narrow.data(), GL_RGBA32F_ARB);
  // Four texels across: the two texel centres of a 2x1 pass read its 1 and 3.
  GpuArray w(&context, "w", 4, 1, wide.data(), GL_RGBA32F_ARB);
  GpuArray out(&context, "out_", 2, 1, nullptr, GL_RGBA32F_ARB);
  static KernelSite site;
  prepareKernel(site, out,
                " gl_FragColor = texture2D(a, location) + 1000.0 * vec4(aScale, 0.0, 0.0);\n");
  auto texels = [](const std::vector<float>& data, std::vector<int> which, float sx) {
    std::vector<float> result;
    for (int texel : which) {
      for (int k = 0; k < 4; k++)
        result.push_back(data[4 * texel + k] + (k == 0 ? 1000 * sx : k == 1 ? 1000 : 0));
    }
    return result;
  };
  struct Case {
    const char* name;
    GpuArray *first, *second;
    int firstUnit, secondUnit;
    std::vector<float> expected;
  } cases[] = {
      {"the wide array last, on unit 3", &a, &w, 0, 3, texels(wide, {1, 3}, 0.25f)},
      {"the narrow array last, on unit 0", &w, &a, 3, 0, texels(narrow, {0, 1}, 0.5f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bindSourceArray(site.program, *c.first, "a", c.firstUnit);
    bindSourceArray(site.program, *c.second, "a", c.secondUnit);
    out.run(site.program);
    EXPECT_EQ(readAll(out), c.expected);
  }

  // The narrow array is behind "a"; the wide one's scale replaces its own.
  setScaleUniform(site.program, w, "a");
  setScaleUniform(site.program, a, "absent");
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  out.run(site.program);
  EXPECT_EQ(readAll(out), texels(narrow, {0, 1}, 0.25f));
}

// fragmentSource is the text a site builds from, in the dialect of the
// context's API. A program from the
// files of a site's two shaders computes what the site does; a file that
// cannot be opened is built as its "Cannot open file" text, and refused so.
TEST(ClassicPass, FragmentSourceAndMakeProgramFromFiles) {
  Scene scene;
  static KernelSite site;
  prepareKernel(site, scene.out, Scene::body);
  const gpgpu::GlApi api = gpgpu::livingGl().api;
  const std::string text = fragmentSource(scene.out, Scene::body);
  // Each API's version lines, every array declared, and the body in the
  // API's dialect, counted from its line 1.
  const std::string tail =
      gpgpu::firstLineDirective(api) + gpgpu::translated(Scene::body, api) + "}\n";
  EXPECT_EQ(text.rfind(gpgpu::versionLines(api), 0), 0u) << text;
  EXPECT_NE(text.find("uniform sampler2D s;\nuniform vec2 sScale;\n"), std::string::npos) << text;
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(site.source, text);

  TextFile vertex(gpgpu::vertexSource(api)), fragment(site.source);
  GLhandleARB program = makeProgramFromFiles(vertex.path(), fragment.path());
  bindUniforms(scene.out, program);
  scene.out.run(program);
  EXPECT_EQ(readAll(scene.out), scene.expected());
  deleteProgram(program);

  const std::string missing = "/nonexistent/kernel.glsl";
  struct Case {
    const char* name;
    std::string vertexPath, fragmentPath;
  } cases[] = {
      {"vertex", missing, fragment.path()},
      {"fragment", vertex.path(), missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      makeProgramFromFiles(c.vertexPath.c_str(), c.fragmentPath.c_str());
      ADD_FAILURE() << "built";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::BUILD);
      EXPECT_EQ(error.what(), "a GLSL shader did not build: 'Cannot open file " + missing + "...'");
      EXPECT_EQ(error.source(), "Cannot open file " + missing);
    }
  }
}

}  // namespace
