#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rules/format.h"

// The dtypes a run reads: the library's array elements (float32 '<f4',
// float16 '<f2', uint8 '|u1'), each as it is, and float64 ('<f8'),
// converted to float32. Any other dtype is refused with the library's
// sentence for an element it does not have (gpgpu::elementNamed), big-endian
// data and Fortran order with their own.

// A .npy array as a run holds it: the values of its element, packed
// (float16 as binary16 bits, uint8 as bytes).
struct NpyArray {
  std::vector<std::size_t> shape;
  gpgpu::Element element = gpgpu::Element::FLOAT32;
  std::vector<unsigned char> data;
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
  gpgpu::Element element = gpgpu::Element::FLOAT32;  // what its values are read as
  std::size_t itemSize = 0;                          // bytes a value takes in the file
  std::size_t count = 0;                             // values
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

// Reads the file's values into `dest` (room for `count` values of the
// file's element): float32, float16 and uint8 with one read, float64
// converted in one pass through a small slice by the library's rule
// (gpgpu::float32Values): rounded to nearest, and a finite value that would
// become an infinity refused in the library's sentence, which is returned.
std::string readNpyData(const NpyFile& file, void* dest);

// The header of a version 1.0 .npy file of `element` (little-endian
// '<f4' or '<f2', or '|u1'); the data follows it.
std::string npyHeader(const std::vector<std::size_t>& shape, gpgpu::Element element);

// A whole such file in memory.
std::string npyBytes(const std::vector<std::size_t>& shape, gpgpu::Element element,
                     const void* data);
