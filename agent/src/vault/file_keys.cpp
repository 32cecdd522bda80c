#include "vault/file_keys.h"

#include <sodium.h>

namespace quillo::vault {

FileKeys::Item::~Item() { sodium_memzero(key.data(), key.size()); }

bool FileKeys::Find(std::string_view header, Key& key, bool* opened, bool reader) {
  MutexLock l(mu_);
  auto it = byHeader_.find(header);
  if (it == byHeader_.end()) return false;
  lru_.splice(lru_.begin(), lru_, it->second);
  key = it->second->key;
  if (opened != nullptr) *opened = it->second->opened;
  if (reader) it->second->opened = true;
  return true;
}

void FileKeys::Keep(std::string_view header, const Key& key, bool opened) {
  if (max_ == 0) return;
  MutexLock l(mu_);
  if (auto it = byHeader_.find(header); it != byHeader_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    if (opened) it->second->opened = true;
    return;
  }
  if (lru_.size() >= max_) {
    byHeader_.erase(lru_.back().header);
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(header), key, opened);
  byHeader_.emplace(lru_.front().header, lru_.begin());
}

std::size_t FileKeys::size() {
  MutexLock l(mu_);
  return lru_.size();
}

}  // namespace quillo::vault
