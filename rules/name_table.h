#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "error.h"
#include "text.h"

namespace gpgpu {

// The names of an enum's values, the one place each enum of the toolkit is
// named from: its name-of, all its names in order, and the value of a name,
// whose refusal reads "'NAME' is not WHAT: give a, b or c" for every enum.
template <typename E, std::size_t N>
struct NameTable {
  struct Entry {
    E value;
    const char* name;
  };
  const char* what;  // with its article: "an edge mode"
  std::array<Entry, N> entries;
  std::size_t shown = 40;  // how much of a caller's name a refusal quotes

  const char* nameOf(E value) const {
    for (const Entry& entry : entries) {
      if (entry.value == value) return entry.name;
    }
    return "?";
  }

  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const Entry& entry : entries) all.push_back(entry.name);
    return all;
  }

  // Whether `name` is one of the names, with `value` set to its value.
  bool find(const std::string& name, E& value) const {
    for (const Entry& entry : entries) {
      if (name == entry.name) {
        value = entry.value;
        return true;
      }
    }
    return false;
  }

  // The value of `name`; throws Error (MISUSE) for any other, quoting it.
  E named(const std::string& name) const {
    E value{};
    if (!find(name, value)) throw Error(ErrorKind::MISUSE, refusal(quoted(name, shown)));
    return value;
  }

  // The refusal of a name as `shownName` shows it: "'x' is not an edge
  // mode: give clamp, wrap, mirror or zero".
  std::string refusal(const std::string& shownName) const {
    std::string line = shownName + " is not " + what + ": give ";
    for (std::size_t i = 0; i < N; i++) {
      line += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(entries[i].name);
    }
    return line;
  }
};

}  // namespace gpgpu
