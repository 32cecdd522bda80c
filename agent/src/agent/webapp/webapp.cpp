/*
 * Finds asset names in page, script and style sheet text, and cuts the shell page for its script
 * tag. A caller scans a text, takes names with next and scans the bodies of those that pass
 * namesAssets, so the queue can grow while it is drained. The split returns views into the page,
 * which must outlive them.
 */
#include "agent/webapp/webapp.h"

#include <sodium.h>

#include "base/strings.h"

namespace quillo::agent {

const RE2& assetRE() {
  static const RE2 re(R"([A-Za-z0-9_.-]+-[A-Za-z0-9_-]{6,}\.(?:js|css|woff2?|svg|png|webp)\b)");
  return re;
}

std::string pageMarker(std::string_view ns, std::string_view page) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(page.data()), page.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(ns);
  out += '|';
  for (int i = 0; i < 8; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

PageSplit splitForScript(std::string_view page) {
  std::size_t at = page.find("</head>");
  if (at == std::string_view::npos) return {{}, page};
  return {page.substr(0, at), page.substr(at)};
}

void AssetQueue::scan(std::string_view text) {
  const RE2& re = assetRE();
  std::size_t pos = 0;
  re2::StringPiece match;
  // Each search starts where the last match ended; RE2 still sees the text
  // before it, so "\b" is judged as in one pass over the whole text.
  while (pos < text.size() && seen_.size() < limit_ &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    std::string name(match.data(), match.size());
    // A match is never empty, so the position moves on even when the name is a duplicate.
    pos = static_cast<std::size_t>(match.data() - text.data()) + match.size();
    // A name stays in seen_ after next has taken it, so scripts that name each other cannot queue
    // one another forever.
    if (seen_.insert(name).second) queue_.push_back(std::move(name));
  }
}

bool AssetQueue::next(std::string& name) {
  if (queue_.empty()) return false;
  name = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

bool namesAssets(std::string_view name) {
  return HasSuffix(name, ".js") || HasSuffix(name, ".css");
}

}  // namespace quillo::agent
