#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A .npy array of float32, or of float64 converted to float32 on reading.
struct NpyArray {
  std::vector<std::size_t> shape;
  std::vector<float> data;
};

// Refuses headers longer than this: numpy itself writes a few hundred bytes.
constexpr std::size_t MAX_NPY_HEADER = 65536;

// Parses a whole .npy file held in memory. Returns an empty text on success,
// otherwise what is wrong with it.
std::string parseNpy(std::string_view file, NpyArray& array);

// Reads and parses the file at `path`; the error names what is wrong.
std::string readNpyFile(const std::string& path, NpyArray& array);

// The bytes of a version 1.0 .npy file of little-endian float32.
std::string npyBytes(const std::vector<std::size_t>& shape, const float* data);
