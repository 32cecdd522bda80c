// Where the agent keeps what it stores: every namespace and key of the store,
// in one place, so that what is written is what is read. The names are the
// ones stores of earlier runs hold; a changed name loses what was kept under
// the old one (tests/services/cache_layout_test.cpp pins them).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "agent/services/identity.h"
#include "http/server.h"

namespace quillo::agent {

// The agent's own namespace, and the identity table in it.
inline constexpr std::string_view kIdentsNamespace = "agent";
inline constexpr std::string_view kIdentsKey = "identities";

// A user's namespace ("user|<server>|<org>|<user>", Ident::ns): their cached
// answers, document list, sync versions, pins and outbox list.
std::string userNamespace(std::string_view server, std::string_view orgID, std::string_view userID);
// The answers a server gives without a token.
std::string serverNamespace(std::string_view server);
// The originals of a user's documents.
std::string filesNamespace(const Ident& id);
// The bodies of a user's queued uploads, each under its item's id.
std::string outboxNamespace(const Ident& id);
// The stored pages and files of one server's web application.
std::string uiNamespace(std::string_view server);

// Keys of a user's namespace: the document list as the last pass fetched it,
// the version map of the sync (document id to the row version whose details
// were stored), the pin set, and the list of queued uploads.
inline constexpr std::string_view kListKey = "desktop:list";
inline constexpr std::string_view kSyncKey = "desktop:sync";
inline constexpr std::string_view kPinsKey = "desktop:pins";
inline constexpr std::string_view kOutboxKey = "desktop:outbox";

// The keys of a document's entries: its details and its text in the user's
// namespace, its original in their files namespace. The id as it is, the
// same text as the pass-through's key for the decoded path.
std::string detailsKey(std::string_view docID);
std::string textKey(std::string_view docID);
std::string fileKey(std::string_view docID);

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
// whatever query asked for it: the user's files namespace, keyed by the bare
// file path; none without a known user. Any other answer lives in `ns` (the
// user's, or the server's for a request without a token) under cacheKey; none
// without a namespace.
std::optional<CacheAddress> cacheAddress(const http::Request& r, const std::optional<Ident>& id,
                                         const std::optional<std::string>& ns);

// The web application's paths: everything under "/app/", its hashed assets
// under "/app/assets/".
inline constexpr std::string_view kAppPrefix = "/app/";
inline constexpr std::string_view kAssetPrefix = "/app/assets/";
// The key of the shell page that every route page shares.
inline constexpr std::string_view kShellKey = "/app/";

// True for a path under "/app/" outside "/app/assets/" whose last element
// (after trailing "/" are removed) has no ".": every route of the
// application, answered with the one shell page.
bool isRoutePage(std::string_view path);

// The store key of a path under "/app/": the shell page's for a route page,
// else the path itself.
std::string uiKey(std::string_view path);

}  // namespace quillo::agent
