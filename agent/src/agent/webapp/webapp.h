// The pieces of the web application's pages that need no server and no
// store: which paths are route pages, where the desktop script goes into the
// shell page, the names of the assets a page or script refers to, and the
// limits that bound the work.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include <re2/re2.h>

#include "agent/services/cache_layout.h"

namespace quillo::agent {

// The shell page is read whole up to this size; a longer one is relayed.
inline constexpr std::size_t kPageLimit = 4 << 20;
// An asset fetched by the warm-up is read whole up to this size.
inline constexpr std::size_t kAssetLimit = 16 << 20;
// Distinct asset names one warm-up handles, and the time it may take.
inline constexpr std::size_t kWarmNames = 400;
inline constexpr auto kWarmDeadline = std::chrono::seconds(300);

// The one-year lifetime of an asset answered from the store.
inline constexpr std::string_view kAssetCacheControl = "public, max-age=31536000, immutable";
// The desktop script, added to every shell page: exactly these 44 bytes.
inline constexpr std::string_view kScriptTag = "<script src=\"/__desktop/inject.js\"></script>";

// A hashed asset's file name ("index-Ab12Cd.js"); every match in a text names
// a file under "/app/assets/". RE2, so a 4 MiB page is scanned in linear time.
const RE2& assetRE();

// The namespace, "|" and the first 16 hexadecimal digits of the page's
// SHA-256: what tells one warmed page from another.
std::string pageMarker(std::string_view ns, std::string_view page);

// The page split where the desktop script tag goes: before the first exact
// "</head>", or in front of the whole page when it has none.
struct PageSplit {
  std::string_view before;
  std::string_view after;
};
PageSplit splitForScript(std::string_view page);

// The asset names of one warm-up: each name once, in the order found, and at
// most `limit` distinct names (later ones are ignored).
class AssetQueue {
 public:
  explicit AssetQueue(std::size_t limit = kWarmNames) : limit_(limit) {}

  // Queues the new names that `text` holds (every non-overlapping match of
  // assetRE, leftmost first).
  void scan(std::string_view text);
  // The next name; false when the queue is empty.
  bool next(std::string& name);
  std::size_t seen() const { return seen_.size(); }

 private:
  std::size_t limit_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> queue_;
};

// True when the asset may name further assets (scripts and style sheets).
bool namesAssets(std::string_view name);

}  // namespace quillo::agent
