#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A .npy array of float32, or of float64 converted to float32 on reading.
struct NpyArray {
  std::vector<std::size_t> shape;
  std::vector<float> data;
  std::size_t beyond = 0;  // float64 values beyond float32's range, now +-inf
};

// Refuses headers longer than this: numpy itself writes a few hundred bytes.
constexpr std::size_t MAX_NPY_HEADER = 65536;

// Parses a whole .npy file held in memory. Returns an empty text on success,
// otherwise what is wrong with it.
std::string parseNpy(std::string_view file, NpyArray& array);

// A .npy file whose header has been read and checked against its size; its
// data is read later, straight into the caller's buffer.
struct NpyFile {
  std::string path;
  int fd = -1;
  std::vector<std::size_t> shape;
  std::size_t itemSize = 0;  // 4 for float32, 8 for float64
  std::size_t count = 0;     // floats
  std::size_t dataOffset = 0;

  NpyFile() = default;
  NpyFile(const NpyFile&) = delete;
  NpyFile& operator=(const NpyFile&) = delete;
  ~NpyFile();
  void close();
};

// Opens the regular file at `path` (a FIFO or device is refused without
// waiting on it) and reads and checks its header only. The error names the
// path and what is wrong.
std::string openNpyFile(const std::string& path, NpyFile& file);

// Reads the file's floats into `dest` (room for `count` floats): float32 with
// one read, float64 converted in one pass through a small slice, as NumPy's
// astype(np.float32) converts: a value beyond float32's range becomes +-inf,
// and `beyond` (if given) counts those.
std::string readNpyData(const NpyFile& file, float* dest, std::size_t* beyond = nullptr);

// The header of a version 1.0 .npy file of little-endian float32; the data follows it.
std::string npyHeader(const std::vector<std::size_t>& shape);

// A whole such file in memory.
std::string npyBytes(const std::vector<std::size_t>& shape, const float* data);
