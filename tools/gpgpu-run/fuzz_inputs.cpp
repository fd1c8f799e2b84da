// libFuzzer target: the .npy reader and the array-name check, on any bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/gpgpu-run/names.h"
#include "tools/gpgpu-run/npy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  NpyArray array;
  if (parseNpy(bytes, array).empty()) {
    std::size_t count = 1;
    for (std::size_t dimension : array.shape) count *= dimension;
    if (count != array.data.size()) __builtin_trap();  // the data must match the shape
    // What is read must write back to a file that reads the same.
    NpyArray again;
    if (!parseNpy(npyBytes(array.shape, array.data.data()), again).empty() ||
        again.shape != array.shape) {
      __builtin_trap();
    }
  }
  nameError(bytes.substr(0, 300));
  return 0;
}
