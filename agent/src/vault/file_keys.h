// The file keys of age files opened or sealed lately, kept in memory so that
// opening one of them again costs no X25519 exchange, the dearest step by far
// of opening a small file. A key is found by the file's whole header: its
// stanza holds the random share and the wrapped key, and its MAC covers both,
// so the key found is always that header's own; the header must still
// authenticate under it.
//
// Sealing costs two X25519 multiplications for a fresh header. A file sealed
// again under the same name (an entry written anew) takes the header and key
// that this process made for the one before, with a fresh payload nonce: the
// payload key is derived from the file key and that random nonce, so it is
// new for every file all the same. Only keys this process made are taken so;
// a key unwrapped from a file on disk never is, as whoever wrote that file
// may know it.
//
// Bounded in number, least recently used first out; a key is wiped when it
// leaves and when the cache goes, and never written anywhere. One cache
// serves one identity (and its recipient); any thread may use it.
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
  // About 300 bytes each (400 for an entry written, with its path); far more
  // than the files a page or a sync pass opens.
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
  // The header (up to the end of its MAC line) and key that this process
  // last sealed a file under `name` with, into `header` and `key`, for a
  // file sealed anew, which counts as not yet opened.
  bool FindSealed(std::string_view name, std::string& header, Key& key);
  // A header and key made to seal a file under `name`; the file counts as
  // not yet opened.
  void KeepSealed(std::string_view name, std::string_view header, const Key& key);
  std::size_t size();

 private:
  struct Item {
    std::string header;
    Key key;
    bool opened;
    std::string sealedAs;  // the name it was made for; empty for a key unwrapped
    ~Item();               // wipes the key
  };
  using Lru = std::list<Item>;

  const std::size_t max_;
  Mutex mu_;                        // held for the look-up alone
  Lru lru_ QUILLO_GUARDED_BY(mu_);  // most recently used first
  // Views of the headers in lru_'s items.
  std::unordered_map<std::string_view, Lru::iterator> byHeader_ QUILLO_GUARDED_BY(mu_);
  // Views of the names of the newest item sealed under each.
  std::unordered_map<std::string_view, Lru::iterator> byName_ QUILLO_GUARDED_BY(mu_);

  void add(std::string_view header, const Key& key, bool opened, std::string_view sealedAs)
      QUILLO_REQUIRES(mu_);
};

}  // namespace quillo::vault
