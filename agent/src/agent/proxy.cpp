#include "agent/proxy.h"

#include <algorithm>
#include <array>
#include <sstream>

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/io.h"
#include "base/strings.h"

namespace quillo::agent {

// Query plumbing ----------------------------------------------------------------

namespace {

// Percent-decodes one name or value of a query, "+" as a space.
std::optional<std::string> decodeQueryPart(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  return pct->decode(opt);
}

}  // namespace

Query parseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ";" once separated pairs too; such a pair is ambiguous, so it is left out.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto n = decodeQueryPart(name);
    auto v = decodeQueryPart(value);
    if (!n || !v) continue;
    q.emplace_back(std::move(*n), std::move(*v));
  }
  return q;
}

std::string firstValue(const Query& q, std::string_view name) {
  for (const auto& [n, v] : q) {
    if (n == name) return v;
  }
  return {};
}

std::string formEncode(std::string_view s) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opt);
}

// Patterns --------------------------------------------------------------------

const RE2& docFileRE() {
  static const RE2 re("^/api/documents/([0-9A-Za-z-]{8,64})/file$");
  return re;
}

const RE2& docPathRE() {
  static const RE2 re("^/api/documents/([0-9A-Za-z-]{8,64})(?:/(text|markdown|html))?$");
  return re;
}

// Requests and answers ----------------------------------------------------------

std::string tokenOf(const http::Request& r) {
  std::string auth = r.headers.Get("Authorization");
  if (auth.size() > 7 && AsciiEqualFold(std::string_view(auth).substr(0, 7), "bearer ")) {
    return std::string(TrimSpace(std::string_view(auth).substr(7)));
  }
  return firstValue(parseQuery(r.rawQuery), "token");
}

std::string cacheKey(std::string_view path, std::string_view rawQuery) {
  Query q = parseQuery(rawQuery);
  std::erase_if(q, [](const auto& p) { return p.first == "token"; });
  std::string key(path);
  if (q.empty()) return key;
  // Sorted by name; the values of one name stay in their received order.
  std::stable_sort(q.begin(), q.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  key += '?';
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (i > 0) key += '&';
    key += formEncode(q[i].first);
    key += '=';
    key += formEncode(q[i].second);
  }
  return key;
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

bool hopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kHop = {
      "Connection",
      "Proxy-Connection",
      "Keep-Alive",
      "Proxy-Authenticate",
      "Proxy-Authorization",
      "Te",
      "Trailer",
      "Transfer-Encoding",
      "Upgrade",
  };
  return std::any_of(kHop.begin(), kHop.end(),
                     [&](std::string_view h) { return AsciiEqualFold(h, name); });
}

http::Headers forwardHeaders(const http::Headers& client, std::string_view agentUA) {
  // Content-Length is the client layer's to set from the body it streams on.
  static constexpr std::array<std::string_view, 7> kDropped = {
      "Host", "Cookie", "Origin", "Referer", "User-Agent", "Accept-Encoding", "Content-Length",
  };
  http::Headers out;
  for (const auto& f : client) {
    if (hopByHop(f.name)) continue;
    if (std::any_of(kDropped.begin(), kDropped.end(),
                    [&](std::string_view d) { return AsciiEqualFold(d, f.name); })) {
      continue;
    }
    out.Add(f.name, f.value);
  }
  std::string ua = client.Get("User-Agent");
  out.Set("User-Agent", ua.empty() ? std::string(agentUA) : ua + " " + std::string(agentUA));
  return out;
}

std::string forwardURL(std::string_view server, std::string_view path, std::string_view rawQuery) {
  std::string url(server);
  url += boost::urls::encode(path, boost::urls::pchars + '/');
  if (!rawQuery.empty()) {
    url += '?';
    url += rawQuery;
  }
  return url;
}

void copyResponseHeaders(http::Headers& local, const http::Headers& server,
                         std::string_view serverAddr) {
  static constexpr std::array<std::string_view, 7> kDropped = {
      "Alt-Svc",
      "Set-Cookie",
      "Strict-Transport-Security",
      "Access-Control-Allow-Origin",
      "Access-Control-Allow-Headers",
      "Access-Control-Allow-Methods",
      "Access-Control-Allow-Credentials",
  };
  for (const auto& f : server) {
    if (std::any_of(kDropped.begin(), kDropped.end(),
                    [&](std::string_view d) { return AsciiEqualFold(d, f.name); })) {
      continue;
    }
    local.Add(f.name, f.value);
  }
  std::vector<std::string> hop;
  for (const auto& f : local) {
    if (hopByHop(f.name)) hop.push_back(f.name);
  }
  for (const auto& name : hop) local.Del(name);
  // A redirect within the server is followed on the agent's origin.
  if (local.Has("Location")) {
    std::string loc = local.Get("Location");
    std::string prefix = std::string(serverAddr) + "/";
    if (HasPrefix(loc, prefix)) local.Set("Location", loc.substr(serverAddr.size()));
  }
}

// jsonBody ----------------------------------------------------------------------

namespace {

// Reads at most `limit` bytes; what is left of the stream stays unread.
Result<std::string> readUpTo(Reader& r, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = r.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

Result<void> jsonBody(http::Request& r, Json& dst) {
  auto body = readUpTo(r.Body(), kSmallBodyLimit);
  if (!body) return Fail(body.error());
  // One value from the front; a value cut by the limit ends the input early.
  std::istringstream in(*body);
  try {
    Json v;
    in >> v;
    dst = std::move(v);
  } catch (const Json::parse_error& e) {
    if (e.byte >= body->size()) return Fail(ErrUnexpectedEOF());
    return Fail(std::string(e.what()));
  }
  return Ok();
}

}  // namespace quillo::agent
