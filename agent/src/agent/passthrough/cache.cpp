#include "agent/passthrough/cache.h"

#include <algorithm>
#include <array>

#include "base/fs.h"
#include "base/strings.h"
#include "http/query.h"

namespace quillo::agent {

const RE2& docFileRE() {
  static const RE2 re("^/api/documents/([0-9A-Za-z-]{8,64})/file$");
  return re;
}

const RE2& docPathRE() {
  static const RE2 re("^/api/documents/([0-9A-Za-z-]{8,64})(?:/(text|markdown|html))?$");
  return re;
}

std::string cacheKey(std::string_view path, std::string_view rawQuery) {
  http::Query q = http::parseQuery(rawQuery);
  std::erase_if(q, [](const auto& p) { return p.first == "token"; });
  std::string key(path);
  if (q.empty()) return key;
  // Sorted by name; the values of one name stay in their received order.
  std::stable_sort(q.begin(), q.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  key += '?';
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (i > 0) key += '&';
    key += http::formEncode(q[i].first);
    key += '=';
    key += http::formEncode(q[i].second);
  }
  return key;
}

std::optional<CacheAddress> cacheAddress(const http::Request& r, const std::optional<Ident>& id,
                                         const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  std::string docID;
  if (RE2::FullMatch(r.path, docFileRE(), &docID)) {
    if (!id) return std::nullopt;
    return CacheAddress{id->ns() + "|files", "/api/documents/" + docID + "/file", true};
  }
  return CacheAddress{*ns, cacheKey(r), false};
}

bool plain(const http::Headers& answer) {
  if (!answer.Has("Content-Encoding")) return true;
  return AsciiEqualFold(answer.Get("Content-Encoding"), "identity");
}

bool cacheExcluded(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kExcluded = {
      "/api/search",         "/api/queue/",           "/api/instance/", "/api/admin/",
      "/api/setup/restore/", "/api/batch-chat/jobs/", "/api/breaker/",  "/api/health",
  };
  for (std::string_view e : kExcluded) {
    if (e.back() == '/' ? HasPrefix(path, e) : path == e) return true;
  }
  return false;
}

std::string dropLocalData(const store::Store& st, const Ident& id) {
  const std::string ns = id.ns();
  const std::string queued = st.Path(ns, kOutboxKey);
  std::string failed;
  auto note = [&](const Result<void>& r) {
    if (!r) failed += (failed.empty() ? "" : "; ") + r.error().Text();
  };
  note(st.Drop(ns, [&](const std::string& path) { return path == queued; }));
  note(st.Drop(ns + "|files"));
  return failed;
}

Result<void> roomFor(const store::Store& st, std::int64_t bytes, const FreeSpace& free) {
  constexpr std::int64_t kLarge = 16 << 20;
  constexpr std::int64_t kReserve = 64 << 20;
  if (bytes < kLarge) return Ok();
  auto left = free ? free(st.root()) : freeBytes(st.root());
  if (!left) return Fail(left.error());
  if (*left - kReserve < bytes) {
    return Fail("not enough free disk space for " + std::to_string(bytes) + " bytes");
  }
  return Ok();
}

}  // namespace quillo::agent
