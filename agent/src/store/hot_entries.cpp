#include "store/hot_entries.h"

#include <string.h>

namespace quillo::store {

HotEntries::Item::~Item() { explicit_bzero(body.data(), body.size()); }

std::shared_ptr<const HotEntries::Item> HotEntries::Find(const std::string& path,
                                                         std::string_view head) {
  MutexLock l(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return nullptr;
  if (it->second->second->head != head) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void HotEntries::Keep(const std::string& path, std::shared_ptr<const Item> item) {
  if (item->body.size() > kMaxBody) return;
  MutexLock l(mu_);
  if (auto it = byPath_.find(path); it != byPath_.end()) eraseLocked(it->second);
  bytes_ += item->body.size();
  lru_.emplace_front(path, std::move(item));
  byPath_[path] = lru_.begin();
  while (bytes_ > kTotal && !lru_.empty()) eraseLocked(std::prev(lru_.end()));
}

void HotEntries::Forget(const std::string& path) {
  MutexLock l(mu_);
  if (auto it = byPath_.find(path); it != byPath_.end()) eraseLocked(it->second);
}

void HotEntries::ForgetBelow(const std::string& prefix) {
  MutexLock l(mu_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (it->first.starts_with(prefix)) eraseLocked(it);
    it = next;
  }
}

void HotEntries::eraseLocked(Lru::iterator it) {
  bytes_ -= it->second->body.size();
  byPath_.erase(it->first);
  lru_.erase(it);
}

}  // namespace quillo::store
