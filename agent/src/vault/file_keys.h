// The file keys of age files opened lately, kept in memory so that opening
// one of them again costs no X25519 exchange, the dearest step by far of
// opening a small file. A key is found by the file's whole header: its stanza
// holds the random share and the wrapped key, and its MAC covers both, so a
// file written anew (even at the same path) never has an old file's header
// and no stale key can be found for it; the header must still authenticate
// under the key found. Bounded in number, least recently used first out; a
// key is wiped when it leaves and when the cache goes, and never written
// anywhere. One cache serves one identity; any thread may use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace quillo::vault {

class FileKeys {
 public:
  using Key = std::array<std::uint8_t, 16>;
  // About 300 bytes each; far more than the files a page or a sync pass opens.
  static constexpr std::size_t kMax = 4096;

  explicit FileKeys(std::size_t max = kMax) : max_(max) {}
  FileKeys(const FileKeys&) = delete;
  FileKeys& operator=(const FileKeys&) = delete;

  // The key of the file whose header is `header`, into `key`. `opened`, when
  // given, tells whether a reader opened the file with it before. Found for a
  // `reader`, the file counts as opened from now on; a look-up ahead of the
  // first reader leaves that as it was.
  bool Find(std::string_view header, Key& key, bool* opened = nullptr, bool reader = true);
  // `opened` false: the key was unwrapped ahead of the file's first reader.
  void Keep(std::string_view header, const Key& key, bool opened = true);
  std::size_t size();

 private:
  struct Item {
    std::string header;
    Key key;
    bool opened;
    ~Item();  // wipes the key
  };
  using Lru = std::list<Item>;

  const std::size_t max_;
  Mutex mu_;                        // held for the look-up alone
  Lru lru_ QUILLO_GUARDED_BY(mu_);  // most recently used first
  // Views of the headers in lru_'s items.
  std::unordered_map<std::string_view, Lru::iterator> byHeader_ QUILLO_GUARDED_BY(mu_);
};

}  // namespace quillo::vault
