/*
 * Runs a kernel body into a destination array, once or over several passes, through a KernelSite
 * that caches the built kernel. Both runKernel and iterateKernel go through prepareKernel first,
 * which builds the kernel or checks that the cached one fits the call; the kernel then draws, and
 * the timing line follows when the context is timed. Apart from that path, bindUniforms sets the
 * samplers and scales of a program the caller supplies.
 */
#include "classic/site.h"

#include "classic/global_names.h"
#include "classic/site.h"
#include "classic/site_parts.h"
#include "classic/timing.h"
#include "classic/window.h"
#include "gl/entry.h"
#include "lib/kernel.h"
#include "rules/calls.h"
#include "rules/dialect.h"
#include "rules/text.h"

// The kernel sites and the passes as the toolkit has always run them, on
// top of the kernel object: a site builds one kernel from every array of
// the destination's context and keeps it for the life of the process.

using gpgpu::Error;
using gpgpu::ErrorKind;

KernelSite::KernelSite() = default;

KernelSite::~KernelSite() {
  if (kernel) (void)kernel->releaseProgram();
}

namespace {

std::vector<std::string> arrayNames(const GpuContext& context) {
  std::vector<std::string> names;
  for (const gpgpu::Array* array : context.arrays) names.push_back(array->name);
  return names;
}

// How much of a body a message shows: one short line.
constexpr std::size_t BODY_SHOWN = 48;

// Returns the site to its unbuilt state, so the next prepareKernel accepts any destination and
// body. The program is released before the kernel that owns it is dropped.
void resetSite(KernelSite& site) {
  if (site.kernel) (void)site.kernel->releaseProgram();
  site.kernel.reset();
  site.source.clear();
  site.program = 0;
  site.sourceBuilt = site.programBuilt = false;
  site.dest = nullptr;
  site.destName.clear();
  site.body.clear();
}

}  // namespace

std::string fragmentSource(const GpuArray& dest, const char* body) {
  const GpuContext& context = dest.liveContext();
  return gpgpu::kernelSource(arrayNames(context), context.prelude, body);
}

void prepareKernel(KernelSite& site, GpuArray& dest, const char* body) {
  auto refuse = [](const std::string& line) { throw Error(ErrorKind::MISUSE, line); };
  // Must come before the body is compared or copied as a string, which is undefined for null.
  if (!body) refuse("a kernel body is null; give the text of one");
  GpuContext& context = dest.liveContext();
  // A program of a GL context that is gone cannot run: build anew.
  if (site.kernel && !site.kernel->alive()) resetSite(site);
  if (site.sourceBuilt) {
    // Address and name must both match: a new array may reuse the address of a destroyed one, and
    // two arrays may share a name.
    if (site.dest != &dest || site.destName != dest.name) {
      refuse("a kernel site built for the destination '" + site.destName + "' is run with " +
             (site.destName == dest.name ? "another array of that name"
                                         : "the destination '" + dest.name + "'") +
             "; give each kernel its own KernelSite");
    }
    // Compares the text, not the pointer, so an equal body from another buffer is accepted.
    if (site.body != body) {
      refuse("a kernel site built for the body " + gpgpu::quoted(site.body, BODY_SHOWN, '"') +
             " is run with the body " + gpgpu::quoted(body, BODY_SHOWN, '"') +
             "; give each kernel its own KernelSite");
    }
  }
  // The prelude and the array names are read only when building; while the site stays built, later
  // calls skip this block.
  if (!site.programBuilt) {
    try {
      gpgpu::KernelOptions options;
      options.prelude = context.prelude;
      options.plainFrame = true;
      site.kernel.reset(new gpgpu::Kernel(context, body, arrayNames(context), options));
    } catch (...) {
      // A failed build leaves the site empty, so it can be tried again, even with a corrected
      // body.
      resetSite(site);
      throw;
    }
    site.source = site.kernel->source();
    site.dest = &dest;
    site.destName = dest.name;
    site.body = body;
    site.sourceBuilt = true;
    site.program = site.kernel->program();
    site.programBuilt = true;
  }
  std::size_t sources = 0;
  // Adds 1 for each array but the destination. With 16 units, 17 arrays give 16 sources and pass;
  // 18 give 17 and are refused. Counted on every call, as the context may have gained arrays since
  // the build.
  for (const gpgpu::Array* array : context.arrays) sources += array != &dest;
  int units = context.gl().textureUnits;
  if (sources > std::size_t(units)) {
    refuse("the kernel into '" + dest.name + "' has " + std::to_string(sources) +
           " source arrays in its context; this OpenGL has " + std::to_string(units) +
           " texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)");
  }
}

void runKernel(KernelSite& site, GpuArray& dest, const char* body) {
  prepareKernel(site, dest, body);
  // The kernel is already prepared here, so a first build stays out of the timed series.
  if (dest.liveContext().timed) {
    printTiming(site.kernel->time({&dest}, {}, {}, timeSeries), dest.width, dest.height);
  } else {
    site.kernel->run(dest);
  }
}

void iterateKernel(KernelSite& site, GpuArray& dest, const char* body, GpuArray& feedback,
                   int passes, const std::function<void(int)>& afterPass) {
  // Both checks come before prepareKernel, so a refused call neither builds nor changes the site.
  gpgpu::checkPasses(passes);
  if (&feedback == &dest) {
    throw Error(ErrorKind::MISUSE, "the kernel into '" + dest.name +
                                       "' cannot feed its result back into '" + dest.name +
                                       "' itself; give another array of the same size");
  }
  prepareKernel(site, dest, body);
  bool timed = dest.liveContext().timed;
  std::function<bool(int)> goOn;
  // The comma expression runs the callback and then yields true, so afterPass can watch the passes
  // but not stop them.
  if (afterPass) goOn = [&](int pass) { return afterPass(pass), true; };
  double perPass = site.kernel->iterate(dest, feedback, passes, {}, goOn, timed);
  if (timed) printTiming(perPass, dest.width, dest.height);
}

void bindUniforms(GpuArray& dest, GLhandleARB program) {
  int unit = 0;
  for (gpgpu::Array* array : dest.liveContext().arrays) {
    // The destination takes no texture unit, since sampling a texture while drawing into it is
    // undefined in GL. For arrays a, dest, b, a gets unit 0 and b unit 1. useProgram is called
    // here because setScaleUniform sets the uniform on whichever program is current.
    if (array == &dest) {
      array->Texture::gl().entries.useProgram(program);
      setScaleUniform(program, *array, array->name);
    } else {
      bindSourceArray(program, *array, array->name, unit++);
    }
  }
}

// Each call goes through the entry points of the array's own context.
void bindSourceArray(GLhandleARB program, gpgpu::Array& array, const std::string& name, int unit) {
  const gpgpu::GlEntries& gl = array.Texture::gl().entries;
  gl.useProgram(program);
  array.Texture::bind(unit);
  gl.uniform1i(gl.uniformLocation(program, name.c_str()), unit);
  setScaleUniform(program, array, name);
}

void setScaleUniform(GLhandleARB program, gpgpu::Array& array, const std::string& name) {
  const gpgpu::GlEntries& gl = array.Texture::gl().entries;
  GLint location = gl.uniformLocation(program, (name + "Scale").c_str());
  // GL gives -1 for a uniform the program does not use, which is normal for a kernel that never
  // reads this scale.
  if (location < 0) return;
  // Only the first two floats are read by uniform2fv: a 512 by 256 array gives 1/512 and 1/256,
  // the size of one texel in texture coordinates.
  vec4 scale(float(1.0 / array.width), float(1.0 / array.height), 0, 0);
  gl.uniform2fv(location, 1, scale);
}
