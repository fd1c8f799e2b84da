#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format.h"

namespace gpgpu {

// Host memory together with its size, for the size-checked forms of the
// constructors, writes and reads that take host memory: `count` values at
// `data`, of the element the pointer's type says (float: float32,
// std::uint16_t: float16 as IEEE binary16 bits, std::uint8_t: uint8), or,
// from a void pointer, of whatever element the call moves. A std::vector
// of one of those types converts to one, its size() the count; a pointer
// and a count go in braces: `{p, n}`. A call given memory too short for
// what it moves, or typed as another element, throws Error (MISUSE) before
// it touches any; memory longer than needed is fine, and only the values
// the call moves are read or written.
struct HostIn {
  const void* data;
  std::size_t count;
  bool typed;       // whether `element` says what the memory holds
  Element element;  // FLOAT32 when not typed

  HostIn(const float* data, std::size_t count) : HostIn(data, count, true, Element::FLOAT32) {}
  HostIn(const std::uint16_t* data, std::size_t count)
      : HostIn(data, count, true, Element::FLOAT16) {}
  HostIn(const std::uint8_t* data, std::size_t count) : HostIn(data, count, true, Element::UINT8) {}
  HostIn(const void* data, std::size_t count) : HostIn(data, count, false, Element::FLOAT32) {}
  HostIn(const std::vector<float>& values) : HostIn(values.data(), values.size()) {}
  HostIn(const std::vector<std::uint16_t>& values) : HostIn(values.data(), values.size()) {}
  HostIn(const std::vector<std::uint8_t>& values) : HostIn(values.data(), values.size()) {}

 private:
  HostIn(const void* data, std::size_t count, bool typed, Element element)
      : data(data), count(count), typed(typed), element(element) {}
};

// The same for memory a read writes into: room for `count` values.
struct HostOut {
  void* data;
  std::size_t count;
  bool typed;
  Element element;

  HostOut(float* data, std::size_t count) : HostOut(data, count, true, Element::FLOAT32) {}
  HostOut(std::uint16_t* data, std::size_t count) : HostOut(data, count, true, Element::FLOAT16) {}
  HostOut(std::uint8_t* data, std::size_t count) : HostOut(data, count, true, Element::UINT8) {}
  HostOut(void* data, std::size_t count) : HostOut(data, count, false, Element::FLOAT32) {}
  HostOut(std::vector<float>& values) : HostOut(values.data(), values.size()) {}
  HostOut(std::vector<std::uint16_t>& values) : HostOut(values.data(), values.size()) {}
  HostOut(std::vector<std::uint8_t>& values) : HostOut(values.data(), values.size()) {}

 private:
  HostOut(void* data, std::size_t count, bool typed, Element element)
      : data(data), count(count), typed(typed), element(element) {}
};

}  // namespace gpgpu
