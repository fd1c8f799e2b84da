#pragma once

#include <cstddef>
#include <map>
#include <tuple>
#include <vector>

namespace gpgpu {

struct GlEntries;

// GL storage given back by dropped arrays, kept per GL context for the
// next array of the same size and format: a texture with its framebuffer.
// Making fresh storage is what an array costs on a software renderer (the
// pages of a new texture are faulted in on its first write, and freed ones
// are returned on the next pass); storage taken from here has its pages.
// The pool holds at most `cap()` bytes; what would pass it is freed.
class StoragePool {
 public:
  struct Storage {
    unsigned texture = 0;
    unsigned framebuffer = 0;
    // The context's draw count (GlState::draws) after the last pass that
    // used it, 0 for none: llvmpipe writes into storage a recent pass
    // sampled at about half the speed of storage it left alone.
    unsigned long usedBy = 0;
  };
  using Key = std::tuple<int, int, unsigned>;  // width, height, internal format

  static constexpr std::size_t DEFAULT_CAP = std::size_t(256) << 20;

  // Frees storage through the entry points of the context that owns the pool.
  explicit StoragePool(const GlEntries& entries) : entries_(&entries) {}

  // Storage of that key, or none (both names 0).
  Storage take(const Key& key);
  // The storage of that key used least recently, if no pass from draw
  // `from` on used it; or none.
  Storage takeUnusedSince(const Key& key, unsigned long from);
  // Keeps the storage of `bytes` for the next array of its key; false when
  // the cap leaves no room, and the caller frees it.
  bool give(const Key& key, Storage storage, std::size_t bytes);

  std::size_t cap() const { return cap_; }
  // A smaller cap frees what no longer fits, oldest sizes first.
  void setCap(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }
  std::size_t count() const;
  // Frees everything the pool holds (its GL context must be current).
  void clear() { trim(0); }

 private:
  void trim(std::size_t to);

  struct Kept {
    std::vector<Storage> storage;
    std::size_t bytes = 0;  // each
  };
  const GlEntries* entries_;
  std::map<Key, Kept> kept_;
  std::size_t bytes_ = 0;
  std::size_t cap_ = DEFAULT_CAP;
};

}  // namespace gpgpu
