#include "python/random.h"

#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/random.h"

namespace py = pybind11;

namespace {

// One generator, with its kernels, for each GL context, kept while that
// context lives: a Python Context closed and made again on the same GL
// context builds nothing again. Never destroyed: what is left at exit goes
// with the process, as the toolkit's GL contexts do.
gpgpu::Random& generatorFor(gpgpu::Context& context) {
  struct Entry {
    std::weak_ptr<gpgpu::GlState> gl;
    std::unique_ptr<gpgpu::Random> random;
  };
  static std::mutex* mutex = new std::mutex;
  static std::map<unsigned, Entry>* entries = new std::map<unsigned, Entry>;
  std::lock_guard<std::mutex> hold(*mutex);
  // A GL context gone leaves kernels that are dead: dropping them makes no GL call.
  for (auto it = entries->begin(); it != entries->end();) {
    it = it->second.gl.expired() ? entries->erase(it) : std::next(it);
  }
  Entry& entry = (*entries)[context.gl().generation];
  if (!entry.random) {
    entry.gl = context.glShared();
    entry.random = std::make_unique<gpgpu::Random>();
  }
  return *entry.random;
}

}  // namespace

void registerRandom(py::module_& m, std::function<gpgpu::Array&(py::handle)> arrayOf) {
  py::list names;
  for (const std::string& name : gpgpu::distributionNames()) names.append(name);
  m.attr("DISTRIBUTIONS") = py::tuple(names);
  m.def("check_random", [](const std::string& distribution, const std::string& dtype) {
    gpgpu::distributionNamed(distribution);
    gpgpu::checkRandomElement(gpgpu::elementNamed(dtype));
  });
  // place: the first pass (unused), the array's first texel (column, row)
  // and the whole grid (width, height; 0 for the array's own).
  m.def("random_fill", [arrayOf](py::handle array, std::uint64_t seed,
                                 const std::string& distribution, std::uint32_t stream,
                                 const std::array<int, 5>& place) {
    gpgpu::Distribution chosen = gpgpu::distributionNamed(distribution);
    gpgpu::Array& out = arrayOf(array);
    gpgpu::Random& random = generatorFor(out.liveContext());
    py::gil_scoped_release unlocked;
    random.fill(out, seed, chosen, stream, {place[0], place[1], place[2], place[3], place[4]});
  });
}
