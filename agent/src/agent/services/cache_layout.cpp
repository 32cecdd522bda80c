/*
 * Turns identities and request paths into the namespaces and keys of the store. For API answers,
 * cacheAddress picks the place: a document's own file goes to the user's files namespace, and
 * other requests go through cacheKey, which gives reordered queries the same key. uiKey does the
 * like for application pages by mapping route pages to one shared entry. Nothing is kept here
 * besides two patterns compiled on first use, so equal input gives an equal address when writing
 * and when reading.
 */
#include "agent/services/cache_layout.h"

#include <algorithm>

#include "base/strings.h"
#include "http/query.h"

namespace quillo::agent {

std::string userNamespace(std::string_view server, std::string_view orgID,
                          std::string_view userID) {
  std::string ns = "user|";
  ns += server;
  ns += '|';
  ns += orgID;
  ns += '|';
  ns += userID;
  return ns;
}

std::string serverNamespace(std::string_view server) { return "server|" + std::string(server); }
std::string filesNamespace(const Ident& id) { return id.ns() + "|files"; }
std::string outboxNamespace(const Ident& id) { return id.ns() + "|outbox"; }
std::string uiNamespace(std::string_view server) { return "ui|" + std::string(server); }

std::string detailsKey(std::string_view docID) { return "/api/documents/" + std::string(docID); }
std::string textKey(std::string_view docID) { return detailsKey(docID) + "/text"; }
std::string fileKey(std::string_view docID) { return detailsKey(docID) + "/file"; }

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
  // A token must not become part of a key, or a new sign-in would miss what the old one stored.
  // With the path "/api/documents", "token=x&b=2&a=1" gives "/api/documents?a=1&b=2", and
  // "token=x" alone gives the bare path.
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
    return CacheAddress{filesNamespace(*id), fileKey(docID), true};
  }
  return CacheAddress{*ns, cacheKey(r), false};
}

bool isRoutePage(std::string_view path) {
  if (!HasPrefix(path, kAppPrefix) || HasPrefix(path, kAssetPrefix)) return false;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The root "/app/" has been trimmed to "/app" by now, so it counts as a route page;
  // "/app/logo.svg" does not.
  std::string_view last = path.substr(path.rfind('/') + 1);
  return last.find('.') == std::string_view::npos;
}

std::string uiKey(std::string_view path) {
  return isRoutePage(path) ? std::string(kShellKey) : std::string(path);
}

}  // namespace quillo::agent
