// Recently read small entries, kept decrypted in memory so that a hot one (a
// web application asset asked for again and again) is answered without
// unwrapping its file key and decrypting it at every read. Only memory holds
// them; the files stay as they are. An item is keyed by the entry's path and
// holds the first bytes of the file it was read from: the age header there
// (a random ephemeral key and nonce) is different for every file written, so
// a file replaced or rewritten since never matches its old item. Bounded in
// bytes, least recently used first out, and forgotten when the store removes
// or replaces the entry.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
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

  struct Item {
    std::string head;  // the file's first bytes, up to kHead
    Meta meta;
    std::string body;
    ~Item();  // wipes the body
  };

  // The item of `path` if it was read from a file starting with `head`.
  std::shared_ptr<const Item> Find(const std::string& path, std::string_view head);
  void Keep(const std::string& path, std::shared_ptr<const Item> item);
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
};

}  // namespace quillo::store
