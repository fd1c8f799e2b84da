/*
 * Keeps texture and framebuffer pairs in one list per key, with a running byte total checked
 * against a cap. give() adds to the total, both takes subtract and hand the pair to the caller,
 * and trim() deletes pairs until the total fits.
 */
#include "gl/storage_pool.h"

#include <GL/glew.h>

#include <algorithm>

#include "gl/entry.h"
#include "rules/dialect.h"

namespace gpgpu {

StoragePool::Storage StoragePool::take(const Key& key) {
  auto found = kept_.find(key);
  if (found == kept_.end() || found->second.storage.empty()) return {};
  Kept& kept = found->second;
  Storage storage = kept.storage.back();
  kept.storage.pop_back();
  bytes_ -= kept.bytes;
  return storage;
}

StoragePool::Storage StoragePool::takeUnusedSince(const Key& key, unsigned long from) {
  auto found = kept_.find(key);
  if (found == kept_.end() || found->second.storage.empty()) return {};
  Kept& kept = found->second;
  auto oldest =
      std::min_element(kept.storage.begin(), kept.storage.end(),
                       [](const Storage& a, const Storage& b) { return a.usedBy < b.usedBy; });
  // With usedBy values 3 and 7, a `from` of 5 yields the 3, while a `from` of 3 yields none.
  if (oldest->usedBy >= from) return {};
  Storage storage = *oldest;
  kept.storage.erase(oldest);
  bytes_ -= kept.bytes;
  return storage;
}

bool StoragePool::give(const Key& key, Storage storage, std::size_t bytes) {
  // The first test keeps the subtraction from wrapping below zero. With a cap of 256 and 200 held,
  // 100 more is refused, as 200 > 156.
  if (bytes > cap_ || bytes_ > cap_ - bytes) return false;
  Kept& kept = kept_[key];
  // One size stands for the whole list, so each storage of a key must be given with the same
  // `bytes`.
  kept.bytes = bytes;
  kept.storage.push_back(storage);
  bytes_ += bytes;
  return true;
}

void StoragePool::setCap(std::size_t bytes) {
  cap_ = bytes;
  trim(bytes);
}

std::size_t StoragePool::count() const {
  std::size_t n = 0;
  for (const auto& entry : kept_) n += entry.second.storage.size();
  return n;
}

void StoragePool::trim(std::size_t to) {
  for (auto it = kept_.begin(); it != kept_.end() && bytes_ > to;) {
    Kept& kept = it->second;
    while (!kept.storage.empty() && bytes_ > to) {
      Storage storage = kept.storage.back();
      kept.storage.pop_back();
      entries_->deleteFramebuffers(1, &storage.framebuffer);
      glDeleteTextures(1, &storage.texture);
      bytes_ -= kept.bytes;
    }
    it = kept.storage.empty() ? kept_.erase(it) : std::next(it);
  }
}

}  // namespace gpgpu
