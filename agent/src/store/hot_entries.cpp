/*
 * Keeps items in a list ordered by use, with a map from path to list node and a running byte
 * total, which change together under one mutex. Find moves a hit to the front, Keep inserts there
 * and evicts from the back, and both they and the Forget calls leave removal to eraseLocked. Items
 * are shared, so one dropped here lives on until its last reader lets go, and only then is its
 * body wiped.
 */
#include "store/hot_entries.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quillo::store {

namespace {

// Huge pages are 2 MiB where it matters (x86-64); elsewhere the hint may go
// unused, and the slots are whole pages all the same.
constexpr std::size_t kHugePage = 2 << 20;

std::size_t pageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

HotEntries::Item::~Item() {
  explicit_bzero(body.data(), body.size());
  // The region member is released after this body runs, so the mapping still exists here.
  if (region) Region::Give(slot, length);
}

std::shared_ptr<HotEntries::Region> HotEntries::Region::Make(std::size_t bytes) {
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // One huge page more, so that the slots start on a huge page's boundary.
  const std::size_t mapped = size + kHugePage;
  void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  // Rounding up moves the base by less than one huge page, so base + size stays inside the
  // mapping.
  char* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(map) + kHugePage - 1) /
                                       kHugePage * kHugePage);
  // Only a hint: without huge pages the slots are small pages, as any memory.
  (void)::madvise(base, size, MADV_HUGEPAGE);
  // Never written to a core dump or handed to a child.
  (void)::madvise(map, mapped, MADV_DONTDUMP);
  (void)::madvise(map, mapped, MADV_DONTFORK);
  return std::shared_ptr<Region>(new Region(static_cast<char*>(map), mapped, base, size));
}

HotEntries::Region::~Region() { ::munmap(map_, mapped_); }

std::span<char> HotEntries::Region::Take(std::size_t n) {
  const std::size_t page = pageSize();
  // With 4096-byte pages, 5000 bytes take 8192. Slots never share a page, so giving one back
  // leaves its neighbours intact.
  const std::size_t want = (n + page - 1) / page * page;
  const std::size_t at = used_.fetch_add(want);
  // Testing at > size_ first keeps the subtraction from wrapping, as failed takes also advance
  // used_.
  if (want == 0 || at > size_ || size_ - at < want) return {};
  return {base_ + at, want};
}

void HotEntries::Region::Give(std::span<char> slot, std::size_t used) {
  if (slot.empty()) return;
  explicit_bzero(slot.data(), used);
  (void)::madvise(slot.data(), slot.size(), MADV_DONTNEED);
}

std::shared_ptr<HotEntries::Region> HotEntries::AheadRegion() {
  MutexLock l(mu_);
  if (!regionMade_) {
    // Set before the attempt, so a refused mapping is not tried again.
    regionMade_ = true;
    region_ = Region::Make(kTotal);
  }
  return region_;
}

std::shared_ptr<const HotEntries::Item> HotEntries::Find(const std::string& path,
                                                         std::string_view head) {
  MutexLock l(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return nullptr;
  if (it->second->second->head != head) return nullptr;
  // Splicing relinks the node, so the iterator in byPath_ stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

bool HotEntries::Keep(const std::string& path, std::shared_ptr<const Item> item, Room room) {
  const std::size_t n = item->bytes().size();
  if (n > kMaxBody) return false;
  MutexLock l(mu_);
  auto it = byPath_.find(path);
  const std::size_t replaced = it != byPath_.end() ? it->second->second->bytes().size() : 0;
  // Checked before the old item is erased: a refusal leaves it in place.
  if (room == Room::FreeOnly && bytes_ - replaced + n > kTotal) return false;
  if (it != byPath_.end()) eraseLocked(it->second);
  bytes_ += n;
  lru_.emplace_front(path, std::move(item));
  byPath_[path] = lru_.begin();
  while (bytes_ > kTotal && !lru_.empty()) eraseLocked(std::prev(lru_.end()));
  return true;
}

bool HotEntries::HasRoom(std::size_t n) {
  MutexLock l(mu_);
  return bytes_ + n <= kTotal;
}

void HotEntries::Forget(const std::string& path) {
  MutexLock l(mu_);
  if (auto it = byPath_.find(path); it != byPath_.end()) eraseLocked(it->second);
}

void HotEntries::ForgetBelow(const std::string& prefix) {
  MutexLock l(mu_);
  // The successor is taken first, because erasing invalidates the current iterator.
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (it->first.starts_with(prefix)) eraseLocked(it);
    it = next;
  }
}

void HotEntries::eraseLocked(Lru::iterator it) {
  bytes_ -= it->second->bytes().size();
  // The map entry goes first: its key is read from the list node.
  byPath_.erase(it->first);
  lru_.erase(it);
}

}  // namespace quillo::store
