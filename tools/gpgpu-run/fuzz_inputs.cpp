// libFuzzer target: the .npy reader, and the library's name and body checks
// that gpgpu-run runs on every name and body it is given, on any bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules/error.h"
#include "rules/format.h"
#include "rules/names.h"
#include "tools/gpgpu-run/npy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  NpyArray array;
  if (parseNpy(bytes, array).empty()) {
    std::size_t count = 1;
    for (std::size_t dimension : array.shape) count *= dimension;
    // the data must match the shape
    if (count * gpgpu::elementBytes(array.element) != array.data.size()) __builtin_trap();
    // What is read must write back to a file that reads the same.
    NpyArray again;
    if (!parseNpy(npyBytes(array.shape, array.element, array.data.data()), again).empty() ||
        again.shape != array.shape || again.element != array.element || again.data != array.data) {
      __builtin_trap();
    }
  }
  // The file path too (header first, then the data), which must agree with
  // the in-memory reader on every input: a memfd is a regular file.
  static int fd = memfd_create("fuzz.npy", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) {
    __builtin_trap();
  }
  NpyFile file;
  std::string error = openNpyFile("/proc/self/fd/" + std::to_string(fd), file);
  // A header the file reader refuses is refused in memory too; past the
  // header, both refuse the same data (a float64 value beyond float32's
  // range) in the same words, or read the same values.
  std::string parsed = parseNpy(bytes, array);
  if (!error.empty() && parsed.empty()) __builtin_trap();
  if (error.empty()) {
    std::vector<unsigned char> read(file.count * gpgpu::elementBytes(file.element));
    std::string readError = readNpyData(file, read.data());
    if (readError != parsed) __builtin_trap();
    if (parsed.empty() && (file.shape != array.shape || file.element != array.element ||
                           read != array.data)) {
      __builtin_trap();
    }
  }
  // The bytes as names split at commas, as a run's inputs, parameters and
  // outputs: any of them is either taken or refused with a MISUSE.
  std::string_view names = bytes.substr(0, 300);
  gpgpu::nameProblem(names);
  std::vector<std::string> split[3];
  for (std::size_t start = 0, role = 0; start <= names.size(); role = (role + 1) % 3) {
    std::size_t comma = std::min(names.find(',', start), names.size());
    split[role].emplace_back(names.substr(start, comma - start));
    start = comma + 1;
  }
  std::vector<gpgpu::Parameter> parameters;
  for (const std::string& name : split[1]) parameters.push_back({name, gpgpu::ParamType::FLOAT});
  try {
    gpgpu::checkKernelNames(split[0], parameters, split[2]);
  } catch (const gpgpu::Error& error) {
    if (error.kind() != gpgpu::ErrorKind::MISUSE) __builtin_trap();
  }
  std::string_view body = bytes.substr(0, 2000);
  gpgpu::bodyProblem(body, body.substr(body.size() / 2), split[2].size(), split[2]);
  return 0;
}
