/*
 * Splits and decodes query strings and encodes single values, leaving the percent-coding to
 * Boost.URL. queryGet parses the whole string on each call, so reading several names is cheaper
 * through one parseQuery and firstValue.
 */
#include "http/query.h"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace quillo::http {

namespace {

// Percent-decodes one name or value of a query, "+" as a space.
std::optional<std::string> decodeQueryPart(std::string_view s) {
  // Fails on a broken escape such as "%4" or "%zz", so decode only runs on well-formed input.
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
    // Decoding after the split keeps escaped separators as data: "a%3Db=1%262" gives the name
    // "a=b" and the value "1&2".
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
  // An absent name and an empty value look the same here; queryGet tells them apart.
  return {};
}

std::optional<std::string> queryGet(std::string_view rawQuery, std::string_view name) {
  for (auto& [n, v] : parseQuery(rawQuery)) {
    if (n == name) return std::move(v);
  }
  return std::nullopt;
}

std::string formEncode(std::string_view s) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opt);
}

}  // namespace quillo::http
