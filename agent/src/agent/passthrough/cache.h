// Where the pass-through keeps an answer and where the offline answers look
// for it: one rule, so that what is written is what is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "agent/services/identity.h"
#include "http/headers.h"
#include "http/server.h"

namespace quillo::agent {

// The document's own file; group 1 is the id.
const RE2& docFileRE();
// A document or one of its texts; group 1 is the id, group 2 "text",
// "markdown", "html" or empty.
const RE2& docPathRE();

// The store key of a cached answer: the decoded path, followed by the sorted
// query without "token" when anything else is left of it.
std::string cacheKey(std::string_view path, std::string_view rawQuery);
inline std::string cacheKey(const http::Request& r) { return cacheKey(r.path, r.rawQuery); }

// The namespace and key of one cached answer.
struct CacheAddress {
  std::string ns;
  std::string key;
  bool file = false;  // a document's own file
};

// Where the answer to `r` lives. A document's own file belongs to its user,
// whatever query asked for it: the user's files namespace ("|files"), keyed by
// the bare file path; none without a known user. Any other answer lives in
// `ns` (the user's, or the server's for a request without a token) under
// cacheKey; none without a namespace.
std::optional<CacheAddress> cacheAddress(const http::Request& r, const std::optional<Ident>& id,
                                         const std::optional<std::string>& ns);

// True when the answer carries no content encoding of its own.
bool plain(const http::Headers& answer);

// True for the paths whose GET answers are never cached.
bool cacheExcluded(std::string_view path);

}  // namespace quillo::agent
