"""The installed headers as programs include them: each alone, the library's
gpgpu.h and the original API's gpu/kernel.h in either order, a program's own
vec3, WINDOW or Texture beside gpgpu.h, the original API's classes built on
the library's (which lack the original API's members), GL's gl.h first, and
every header in one file forwards and backwards. Each program is compiled (syntax only, with
the build's compiler and warnings as errors) against a folder that holds the
installed headers and nothing else, so a public header that includes an
internal one fails here too.

It takes the compiler, the source folder and the installed headers (separated by
spaces) from the environment: CXX, SOURCE_DIR, HEADERS."""

import concurrent.futures
import os
import shutil
import subprocess
import tempfile

import pytest

CXX, SOURCE, HEADERS = os.environ["CXX"], os.environ["SOURCE_DIR"], os.environ["HEADERS"].split()


def includes(*headers):
    return "".join(f"#include <gpgpu/{h}>\n" for h in headers)


# A program that uses the original API's global names.
USES_CLASSIC = """
int main() {
  static KernelSite site;
  vec3 corner(0, 0, 0);
  gpgpu::ContextKind kind = WINDOW;
  MipLevels levels = NO_MIPMAPS;
  void (*run)(KernelSite&, GpuArray&, const char*) = runKernel;
  (void)site; (void)corner; (void)kind; (void)levels; (void)run;
  return HEADLESS == gpgpu::HEADLESS ? 0 : 1;
}
"""

# A program of the library API that has names of its own.
OWN_NAMES = """
struct vec3 { double x, y, z; };
struct vec4 { double x, y, z, w; };
enum Mode { WINDOW, HEADLESS, NO_MIPMAPS };
struct Texture { int pixels; };
struct Framebuffer {};
struct KernelSite {};
int runKernel(int passes) { return passes; }
int main() {
  vec3 v{1, 2, 3};
  vec4 w{1, 2, 3, 4};
  Texture t{4};
  gpgpu::ContextKind kind = gpgpu::HEADLESS;
  gpgpu::MipLevels levels = gpgpu::NO_MIPMAPS;
  (void)kind; (void)levels;
  return int(v.x + w.w) + t.pixels + WINDOW + HEADLESS + NO_MIPMAPS + runKernel(0) - 9;
}
"""

# Programs of the original API that use the global names one header of the
# GL layer or the transfers brings, unqualified.
USES_TEXTURE_NAMES = """
int main() {
  vec3 corner(0, 0, 0);
  vec4 colour(0, 0, 0, 1);
  MipLevels levels = NO_MIPMAPS;
  Texture t(4, 4, static_cast<const float*>(nullptr), GL_RGBA32F, WITH_MIPMAPS);
  Framebuffer f(&t);
  void (*draw)() = drawFullQuad;
  (void)corner; (void)colour; (void)levels; (void)f; (void)draw;
  return 0;
}
"""
USES_CONTEXT_NAMES = """
int main() {
  ContextKind kind = WINDOW;
  return kind == HEADLESS ? 1 : 0;
}
"""

MAIN = "int main() {}\n"

# The original API's classes built on the library's: a GpuContext and a
# GpuArray are a gpgpu::Context and a gpgpu::Array, with what the kernel sites
# read (prelude, timed, declarations) and the framebuffer's passes.
CLASSIC_ON_LIBRARY = """
#include <type_traits>
static_assert(std::is_base_of<gpgpu::Context, GpuContext>::value, "context");
static_assert(std::is_base_of<gpgpu::Array, GpuArray>::value, "array");
static_assert(std::is_base_of<gpgpu::Framebuffer, Framebuffer>::value, "framebuffer");
void use(GpuContext& context, GpuArray& array, Framebuffer& framebuffer) {
  context.prelude = "";
  context.timed = true;
  gpgpu::Array& base = array;
  std::string text = array.declarations() + base.name + context.arrays[0]->name;
  array.run(0);
  framebuffer.timedRun(0);
}
""" + MAIN

# What the library's classes lack, each named by the case's last word.
LIBRARY_LACKS = {
    "prelude": "void use(gpgpu::Context& c) { c.prelude = \"\"; }\n",
    "timed": "void use(gpgpu::Context& c) { c.timed = true; }\n",
    "declarations": "void use(gpgpu::Array& a) { (void)a.declarations(); }\n",
    "run": "void use(gpgpu::Framebuffer& f) { f.run(0); }\n",
    "GpuContext": "GpuContext* none = nullptr;\n",
}

# The headers that bring the original API's global names.
CLASSIC = ("classic/context.h", "classic/global_names.h", "classic/site.h", "gpu/array.h", "gpu/global_names.h",
           "gpu/kernel.h", "gpu/picture.h", "gpu/reduce.h", "gpu/site.h", "gpu/texture.h",
           "gpu/transfer.h", "window/gl_state.h")
LIBRARY = [h for h in HEADERS if h not in CLASSIC]

# (name, program text, whether it compiles)
CASES = [(f"{h} alone", includes(h) + MAIN, True) for h in HEADERS]
CASES += [
    ("gpgpu.h then gpu/kernel.h", includes("gpgpu.h", "gpu/kernel.h") + USES_CLASSIC, True),
    ("gpu/kernel.h then gpgpu.h", includes("gpu/kernel.h", "gpgpu.h") + USES_CLASSIC, True),
    ("gpu/reduce.h then gpu/kernel.h", includes("gpu/reduce.h", "gpu/kernel.h") + USES_CLASSIC,
     True),
    ("gpu/texture.h gives its global names", includes("gpu/texture.h") + USES_TEXTURE_NAMES,
     True),
    ("gpu/transfer.h gives its global names", includes("gpu/transfer.h") + USES_TEXTURE_NAMES,
     True),
    ("window/gl_state.h gives its global names",
     includes("window/gl_state.h") + USES_CONTEXT_NAMES, True),
    ("gl/texture.h has no global Texture", includes("gl/texture.h") + USES_TEXTURE_NAMES, False),
    ("gl/context.h has no global WINDOW", includes("gl/context.h") + USES_CONTEXT_NAMES, False),
    ("own names after gpgpu.h", includes("gpgpu.h") + OWN_NAMES, True),
    ("own names after every library header", includes(*LIBRARY) + OWN_NAMES, True),
    ("own names after every library header backwards", includes(*reversed(LIBRARY)) + OWN_NAMES,
     True),
    ("gpgpu.h has no global vec3", includes("gpgpu.h") + "vec3 v(1, 2, 3);\n" + MAIN, False),
    ("GPGPU_NO_GLOBAL_NAMES before gpu/kernel.h",
     "#define GPGPU_NO_GLOBAL_NAMES\n" + includes("gpu/kernel.h") + OWN_NAMES, True),
    ("GL/gl.h first, gpgpu.h", "#include <GL/gl.h>\n" + includes("gpgpu.h") + OWN_NAMES, True),
    ("GL/gl.h first, gpu/kernel.h",
     "#include <GL/gl.h>\n" + includes("gpu/kernel.h", "gpgpu.h") + USES_CLASSIC, True),
    ("GL/glew.h first, gpu/kernel.h",
     "#include <GL/glew.h>\n" + includes("gpu/kernel.h") + USES_CLASSIC, True),
    ("gpu/array.h builds GpuContext and GpuArray on the library's classes",
     includes("gpu/array.h") + CLASSIC_ON_LIBRARY, True),
    ("gpu/kernel.h then gpgpu.h builds the classic classes on the library's",
     includes("gpu/kernel.h", "gpgpu.h") + CLASSIC_ON_LIBRARY, True),
] + [
    (f"gpgpu.h's classes have no {word}", includes("gpgpu.h") + text + MAIN, False)
    for word, text in LIBRARY_LACKS.items()
] + [
    ("every header", includes(*HEADERS) + USES_CLASSIC, True),
    ("every header backwards", includes(*reversed(HEADERS)) + USES_CLASSIC, True),
]


def source_of(header):
    """The source of an installed header: the layers' own at their paths, the
    original API's paths (gpu/kernel.h ...) from classic/include."""
    path = os.path.join(SOURCE, header)
    return path if os.path.exists(path) else os.path.join(SOURCE, "classic", "include", header)


def compile_program(folder, name, text):
    """Compiler's exit code and output for `text` against the copied headers."""
    path = os.path.join(folder, "".join(c if c.isalnum() else "_" for c in name) + ".cpp")
    with open(path, "w") as program:
        program.write(text)
    result = subprocess.run([CXX, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                             "-I", os.path.join(folder, "include"), path],
                            capture_output=True, text=True, timeout=120)
    return result.returncode, result.stderr


@pytest.fixture(scope="module")
def compiled():
    """Each case's compiler exit code and output, by name: compiled four at a time
    against one folder of the installed headers."""
    folder = tempfile.mkdtemp(prefix="gpgpu-headers-")
    try:
        for header in HEADERS:
            target = os.path.join(folder, "include", "gpgpu", header)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(source_of(header), target)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda case: compile_program(folder, case[0], case[1]), CASES))
        yield {name: result for (name, _, _), result in zip(CASES, results)}
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize("name, compiles", [(name, compiles) for name, _, compiles in CASES],
                         ids=[name for name, _, _ in CASES])
def test_header_table(compiled, name, compiles):
    code, errors = compiled[name]
    if compiles:
        assert code == 0, errors
    else:
        assert code != 0
        assert name.split()[-1] in errors
