// The store's names are what earlier runs wrote: a change here is a change of
// every existing store, which would then no longer read.
#include "agent/services/cache_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace quillo::agent {
namespace {

// Sets just the three fields that the namespaces are built from. The expected strings spell them
// out in the order server, organisation, user, so swapping OrgID and UserID here would break them.
Ident user() {
  Ident id;
  id.Server = "https://docs.example";
  id.OrgID = "o1";
  id.UserID = "u1";
  return id;
}

// Gives path and rawPath the same text, which is right only while the test paths hold no percent
// escapes.
http::Request get(std::string_view path, std::string_view rawQuery = "") {
  http::Request r;
  r.method = "GET";
  r.path = r.rawPath = std::string(path);
  r.rawQuery = std::string(rawQuery);
  return r;
}

// The wanted side is written out as literals, so changing a constant or a helper fails here. In
// the last row the token is dropped, the other parameters are sorted by name and the space is
// written as a plus: token=t&limit=5&b=x%20y&a=2 becomes a=2&b=x+y&limit=5. A route such as
// /app/documents/42 shares the key of the shell page, while an asset keeps its own path.
TEST(CacheLayout, NamesAreThoseEarlierStoresHold) {
  const Ident id = user();
  struct Case {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"identities namespace", std::string(kIdentsNamespace), "agent"},
      {"identities key", std::string(kIdentsKey), "identities"},
      {"user namespace", id.ns(), "user|https://docs.example|o1|u1"},
      {"user namespace by parts", userNamespace("https://docs.example", "o1", "u1"),
       "user|https://docs.example|o1|u1"},
      {"server namespace", serverNamespace("https://docs.example"), "server|https://docs.example"},
      {"files namespace", filesNamespace(id), "user|https://docs.example|o1|u1|files"},
      {"outbox namespace", outboxNamespace(id), "user|https://docs.example|o1|u1|outbox"},
      {"web application namespace", uiNamespace("https://docs.example"), "ui|https://docs.example"},
      {"document list", std::string(kListKey), "desktop:list"},
      {"sync versions", std::string(kSyncKey), "desktop:sync"},
      {"pins", std::string(kPinsKey), "desktop:pins"},
      {"outbox list", std::string(kOutboxKey), "desktop:outbox"},
      {"details", detailsKey("doc-0001"), "/api/documents/doc-0001"},
      {"text", textKey("doc-0001"), "/api/documents/doc-0001/text"},
      {"file", fileKey("doc-0001"), "/api/documents/doc-0001/file"},
      {"shell page", std::string(kShellKey), "/app/"},
      {"route page", uiKey("/app/documents/42"), "/app/"},
      {"asset", uiKey("/app/assets/index-Ab12Cd.js"), "/app/assets/index-Ab12Cd.js"},
      {"answer", cacheKey("/api/home", ""), "/api/home"},
      {"answer with a query", cacheKey("/api/documents", "token=t&limit=5&b=x%20y&a=2"),
       "/api/documents?a=2&b=x+y&limit=5"},
  };
  // EXPECT lets the loop go on, so one run lists each name that changed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(CacheLayout, AnAnswerLivesInItsNamespaceAFileWithItsUser) {
  const Ident id = user();
  const std::optional<Ident> known = id;
  const std::optional<std::string> ns = id.ns();
  // The file's key has no query at all: x=1 disappears along with the token, whereas cacheKey
  // would keep x.
  auto file = cacheAddress(get("/api/documents/doc-0001/file", "token=t&x=1"), known, ns);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->ns, "user|https://docs.example|o1|u1|files");
  EXPECT_EQ(file->key, "/api/documents/doc-0001/file");
  EXPECT_TRUE(file->file);

  auto details = cacheAddress(get("/api/documents/doc-0001", "token=t"), known, ns);
  ASSERT_TRUE(details);
  // Unlike the file, the details stay in the namespace that was passed in, without the files
  // suffix.
  EXPECT_EQ(details->ns, id.ns());
  EXPECT_EQ(details->key, detailsKey("doc-0001"));
  EXPECT_FALSE(details->file);

  // A file of nobody known, and anything without a namespace, has no place.
  EXPECT_FALSE(cacheAddress(get("/api/documents/doc-0001/file"), std::nullopt,
                            serverNamespace("https://docs.example")));
  // A known user does not make up for the missing namespace.
  EXPECT_FALSE(cacheAddress(get("/api/home"), known, std::nullopt));
}

}  // namespace
}  // namespace quillo::agent
