// Where the pass-through keeps an answer and where the offline answers look
// for it: one rule, so that what is written is what is read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "agent/services/identity.h"
#include "http/headers.h"
#include "http/server.h"
#include "store/store.h"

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

// The user's list of queued uploads, in their namespace.
inline constexpr std::string_view kOutboxKey = "desktop:outbox";

// Removes what the agent keeps for the user: their namespace (cached answers,
// the document list, sync versions, pins), but for the list of queued
// uploads, which waits with its bodies until the user is back, and their
// files. The texts of the removals that failed, joined by "; "; empty when
// everything went.
std::string dropLocalData(const store::Store& st, const Ident& id);

// Where free disk space is read (the file system holding a path); tests give
// their own.
using FreeSpace = std::function<Result<std::int64_t>(const std::string& path)>;

// Whether the store has room for a write of `bytes`: a write of 16 MiB or
// more needs that much free space and 64 MiB besides. `free` empty: the
// operating system's count.
Result<void> roomFor(const store::Store& st, std::int64_t bytes, const FreeSpace& free = {});

// True when the answer carries no content encoding of its own.
bool plain(const http::Headers& answer);

// True for the paths whose GET answers are never cached.
bool cacheExcluded(std::string_view path);

}  // namespace quillo::agent
