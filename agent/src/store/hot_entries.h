// Recently read small entries, kept decrypted in memory so that a hot one (a
// web application asset asked for again and again) is answered without
// unwrapping its file key and decrypting it at every read. Only memory holds
// them; the files stay as they are. An item is keyed by the entry's path and
// holds the first bytes of the file it was read from: the age header there
// (a random ephemeral key and nonce) is different for every file written, so
// a file replaced or rewritten since never matches its old item. Bounded in
// bytes, least recently used first out, and forgotten when the store removes
// or replaces the entry.
//
// An entry gets an item when it is read whole a second time (Store::Get: a
// file opened once, as most are, would cost a copy and fresh memory), or
// when a start's preparation reads it ahead of its first reader
// (Store::Preload, for the stored web application): such an item only takes
// room that is free, and never pushes out another.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "store/store.h"

namespace quillo::store {

class HotEntries {
 public:
  // How much of a file identifies it: more than the age header with its one
  // recipient and nonce.
  static constexpr std::size_t kHead = 256;
  // Bodies up to this size are kept, up to kTotal bytes in all: room for a
  // web application's assets (a bundle of 400 scripts of 64 KiB is 25 MiB),
  // which a bound below them would push out one another in turn, each read
  // then paying the copy and never a hit.
  static constexpr std::size_t kMaxBody = 256 * 1024;
  static constexpr std::size_t kTotal = 32 * 1024 * 1024;

  // Memory for the bodies of entries read ahead (see Region below).
  class Region;

  struct Item {
    std::string head;  // the file's first bytes, up to kHead
    Meta meta;
    std::string body;  // the body, unless it lies in a region's slot
    // A body read ahead lies at the start of a slot of a region instead.
    std::shared_ptr<Region> region;
    std::span<char> slot;
    std::size_t length = 0;
    std::string_view bytes() const {
      return region ? std::string_view(slot.data(), length) : std::string_view(body);
    }
    ~Item();  // wipes the body; a slot's pages go back to the system
  };

  // Memory for the bodies of the entries a start's preparation reads ahead
  // (Store::Preload): one mapping of kTotal bytes, in huge pages where the
  // system gives them, handed out once in slots of whole pages. Fresh memory
  // costs a fault per page at its first use, which with small pages is a
  // good part of reading a small entry ahead; a huge page takes one fault
  // for 512 of them. A slot's pages are wiped and given back when its item
  // goes; the mapping goes with the last item and the hot entries.
  class Region {
   public:
    // None when the system refuses the mapping.
    static std::shared_ptr<Region> Make(std::size_t bytes);
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    // A slot of at least `n` bytes, or an empty one once the region is used
    // up. Any thread.
    std::span<char> Take(std::size_t n);
    // Wipes the first `used` bytes of `slot` and gives its pages back.
    static void Give(std::span<char> slot, std::size_t used);

   private:
    Region(char* map, std::size_t mapped, char* base, std::size_t size)
        : map_(map), mapped_(mapped), base_(base), size_(size) {}
    char* const map_;
    const std::size_t mapped_;
    char* const base_;  // map_ aligned to a huge page
    const std::size_t size_;
    std::atomic<std::size_t> used_{0};
  };
  // The region of bodies read ahead, made at its first use; none when the
  // system refused it.
  std::shared_ptr<Region> AheadRegion();

  // The item of `path` if it was read from a file starting with `head`.
  std::shared_ptr<const Item> Find(const std::string& path, std::string_view head);
  // How an item is kept: in front, pushing out the least recently used ones
  // as far as needed, or only into room that is free.
  enum class Room { Evict, FreeOnly };
  // Keeps `item` in place of any item of `path`; false when its body is over
  // kMaxBody, or there is no room free for it (Room::FreeOnly).
  bool Keep(const std::string& path, std::shared_ptr<const Item> item, Room room = Room::Evict);
  // Whether `n` bytes more would fit now without pushing anything out.
  bool HasRoom(std::size_t n);
  void Forget(const std::string& path);
  // Forgets every item whose path starts with `prefix`.
  void ForgetBelow(const std::string& prefix);

 private:
  using Lru = std::list<std::pair<std::string, std::shared_ptr<const Item>>>;
  void eraseLocked(Lru::iterator it) QUILLO_REQUIRES(mu_);

  Mutex mu_;                        // never held while reading a file
  Lru lru_ QUILLO_GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, Lru::iterator> byPath_ QUILLO_GUARDED_BY(mu_);
  std::size_t bytes_ QUILLO_GUARDED_BY(mu_) = 0;
  bool regionMade_ QUILLO_GUARDED_BY(mu_) = false;
  std::shared_ptr<Region> region_ QUILLO_GUARDED_BY(mu_);
};

}  // namespace quillo::store
