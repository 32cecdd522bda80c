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
  add(header, key, opened, {});
}

bool FileKeys::FindSealed(std::string_view name, std::string& header, Key& key) {
  MutexLock l(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return false;
  lru_.splice(lru_.begin(), lru_, it->second);
  header = it->second->header;
  key = it->second->key;
  // The header's file from now on is the one being sealed, which no reader
  // has opened yet.
  it->second->opened = false;
  return true;
}

void FileKeys::KeepSealed(std::string_view name, std::string_view header, const Key& key) {
  if (max_ == 0 || name.empty()) return;
  MutexLock l(mu_);
  // Two writers of one name that both found none: the later one's is taken
  // from now on, the earlier stays a key to open its file with.
  if (auto it = byName_.find(name); it != byName_.end()) {
    Lru::iterator was = it->second;
    byName_.erase(it);
    was->sealedAs.clear();
  }
  add(header, key, false, name);
}

void FileKeys::add(std::string_view header, const Key& key, bool opened,
                   std::string_view sealedAs) {
  if (lru_.size() >= max_) {
    Item& last = lru_.back();
    byHeader_.erase(last.header);
    if (!last.sealedAs.empty()) byName_.erase(last.sealedAs);
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(header), key, opened, std::string(sealedAs));
  byHeader_.emplace(lru_.front().header, lru_.begin());
  if (!sealedAs.empty()) byName_.emplace(lru_.front().sealedAs, lru_.begin());
}

std::size_t FileKeys::size() {
  MutexLock l(mu_);
  return lru_.size();
}

}  // namespace quillo::vault
