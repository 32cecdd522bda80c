/*
 * Feeds literal inputs to the helpers a request passes through on its way to the document server
 * and back, and compares the results exactly. The request side covers reading the query, finding
 * the token, building the cache key and rewriting headers and URL; the answer side covers deciding
 * what may be cached and filtering response headers. The path patterns for documents and the
 * reading of a JSON body complete the set. No server or store is started, and the tests share no
 * state, so they can run in any order. Most are tables whose rows each pin one boundary of a rule.
 */
#include "agent/passthrough/cache.h"
#include "agent/services/identity.h"
#include "agent/services/upstream.h"
#include "http/answers.h"
#include "http/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "http/headers.h"
#include "http/server.h"
#include "support/string_reader.h"

namespace quillo::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Builds a GET as a handler would receive it, without a body. Headers go in with Add, so a test
// can pass the same name twice and both fields stay.
http::Request request(std::string path, std::string rawQuery = "",
                      std::vector<http::Field> headers = {}) {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  // Copied from the member, because the parameter `path` has already been moved from on the line
  // above.
  r.rawPath = r.path;
  r.rawQuery = std::move(rawQuery);
  for (auto& f : headers) r.headers.Add(f.name, f.value);
  return r;
}

// Keeps the order, the spelling and the repeats of the fields, so a comparison with ElementsAre
// also proves that nothing was reordered or merged.
std::vector<std::string> names(const http::Headers& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.push_back(f.name);
  return out;
}

// Queries -----------------------------------------------------------------------

TEST(ProxyQuery, ParsesPairsInOrderAndSkipsWhatDoesNotDecode) {
  // Empty pieces between ampersands vanish, while `flag` and `e=` both give an empty value and
  // `=v` gives an empty name. `bad=%zz` is dropped for its invalid escape, and `semi=1;x=2` is
  // dropped as a whole: the semicolon neither separates pairs nor counts as part of a value. One
  // bad pair does not spoil the others.
  EXPECT_THAT(http::parseQuery("b=2&a=1&&flag&sp=a+b%20c&bad=%zz&semi=1;x=2&e=&=v"),
              ElementsAre(Pair("b", "2"), Pair("a", "1"), Pair("flag", ""), Pair("sp", "a b c"),
                          Pair("e", ""), Pair("", "v")));
  EXPECT_EQ(http::firstValue(http::parseQuery("x=1&x=2"), "x"), "1");
  // A missing name gives the same empty string as a name with an empty value, so callers cannot
  // tell the two apart through firstValue.
  EXPECT_EQ(http::firstValue(http::parseQuery("x=1"), "y"), "");
}

TEST(ProxyQuery, FormEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(http::formEncode("aZ09-_.~"), "aZ09-_.~");
  // A space becomes a plus rather than %20, and escaping works on bytes with uppercase hex digits:
  // the two UTF-8 bytes of é give %C3%A9.
  EXPECT_EQ(http::formEncode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

// tokenOf -----------------------------------------------------------------------

TEST(ProxyTokenOf, HeaderFirstThenQuery) {
  struct Case {
    const char* name;
    std::vector<http::Field> headers;
    std::string query;
    std::string want;
  };
  // The header decides as soon as it is longer than the seven characters of "Bearer ", even if
  // only blanks follow: then the token is empty and `token=q` is not consulted. At exactly seven
  // characters, or with another scheme, the query is used instead, and its first `token` wins.
  const std::vector<Case> cases = {
      {"bearer header", {{"Authorization", "Bearer abc"}}, "token=q", "abc"},
      {"any letter case, blanks trimmed", {{"Authorization", "bEaReR   abc \t"}}, "", "abc"},
      {"only blanks after bearer", {{"Authorization", "Bearer    "}}, "token=q", ""},
      {"exactly seven characters", {{"Authorization", "Bearer "}}, "token=q", "q"},
      {"another scheme", {{"Authorization", "Basic eDp5"}}, "token=q", "q"},
      {"first token parameter", {}, "a=1&token=t1&token=t2", "t1"},
      {"none", {}, "a=1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenOf(request("/api/x", c.query, c.headers)), c.want) << c.name;
  }
}

// cacheKey ----------------------------------------------------------------------

TEST(ProxyCacheKey, SortsNamesDropsTokenAndReencodes) {
  struct Case {
    std::string path, query, want;
  };
  // Requests that differ only in the token, in the order of names or in the spelling of escapes
  // must share one key, so `%2f%7e` becomes `%2F~` and `%20` becomes a plus. The sort has to be
  // stable: `b=2&a=3&b=1` gives `a=3&b=2&b=1`, with 2 still before 1. When no pair is left, the
  // question mark goes too.
  const std::vector<Case> cases = {
      {"/api/documents", "b=2&a=1&token=z", "/api/documents?a=1&b=2"},
      {"/api/documents", "token=z", "/api/documents"},
      {"/api/documents", "", "/api/documents"},
      {"/api/documents", "&&", "/api/documents"},
      {"/api/x", "b=2&a=3&b=1", "/api/x?a=3&b=2&b=1"},  // values of one name keep their order
      {"/api/x", "q=a+b&r=%2f%7e&s=x%20y", "/api/x?q=a+b&r=%2F~&s=x+y"},
      {"/api/x", "flag", "/api/x?flag="},
      {"/api/a b", "", "/api/a b"},  // the decoded path as it is
  };
  for (const auto& c : cases) EXPECT_EQ(cacheKey(c.path, c.query), c.want) << c.query;
}

// Answers -----------------------------------------------------------------------

TEST(ProxyPlain, OnlyWithoutAnEncodingOrWithIdentity) {
  struct Case {
    std::vector<http::Field> headers;
    bool want;
  };
  // Both the name and the value are compared without regard to letter case, and a missing header
  // counts the same as `identity`.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"Content-Encoding", "identity"}}, true},
      {{{"content-encoding", "IDENTITY"}}, true},
      {{{"Content-Encoding", "br"}}, false},
      {{{"Content-Encoding", "gzip"}}, false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& f : c.headers) h.Add(f.name, f.value);
    // The row without headers has no element 0 to read, hence the check before the label is taken.
    EXPECT_EQ(plain(h), c.want) << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

TEST(ProxyCacheExcluded, ExactEntriesAndPrefixes) {
  struct Case {
    const char* path;
    bool want;
  };
  // Rows come in pairs that show which kind of entry applies. `/api/search` and `/api/health` are
  // exact, so a longer path such as `/api/healthz` is not excluded. `/api/queue/` and
  // `/api/setup/restore/` are prefixes with their slash, so the same path without it is not
  // excluded either.
  const std::vector<Case> cases = {
      {"/api/search", true},
      {"/api/search/x", false},
      {"/api/queue", false},
      {"/api/queue/1", true},
      {"/api/health", true},
      {"/api/healthz", false},
      {"/api/instance/a", true},
      {"/api/admin/users", true},
      {"/api/setup/restore/1", true},
      {"/api/setup/restore", false},
      {"/api/batch-chat/jobs/7", true},
      {"/api/breaker/x", true},
      {"/api/documents", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cacheExcluded(c.path), c.want) << c.path;
}

TEST(ProxyForwardHeaders, PassesTheClientsHeadersButNotItsOriginCookiesOrFraming) {
  http::Headers in;
  for (const auto& [n, v] :
       std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1:1"},
                                                        {"Cookie", "quillo_desktop=s"},
                                                        {"Origin", "http://127.0.0.1:1"},
                                                        {"Referer", "http://127.0.0.1:1/app/"},
                                                        {"Accept-Encoding", "br"},
                                                        {"Connection", "keep-alive"},
                                                        {"Keep-Alive", "timeout=5"},
                                                        {"TE", "trailers"},
                                                        {"Proxy-Authorization", "x"},
                                                        {"Upgrade", "h2c"},
                                                        {"Transfer-Encoding", "chunked"},
                                                        {"Content-Length", "5"},
                                                        {"Authorization", "Bearer t"},
                                                        {"Accept", "a/b"},
                                                        {"Accept", "c/d"},
                                                        {"Content-Type", "application/json"},
                                                        {"X-Custom", "1"}}) {
    in.Add(n, v);
  }
  http::Headers out = forwardHeaders(in, "QuilloDesktop/9 (linux)");
  // Of seventeen fields five remain, in their original order and with both Accept fields kept
  // apart; the agent's own User-Agent is added at the end. Accept-Encoding is dropped as well, so
  // the client's choice of `br` does not reach the server.
  EXPECT_THAT(names(out), ElementsAre("Authorization", "Accept", "Accept", "Content-Type",
                                      "X-Custom", "User-Agent"));
  EXPECT_THAT(out.Values("Accept"), ElementsAre("a/b", "c/d"));
  EXPECT_EQ(out.Get("User-Agent"), "QuilloDesktop/9 (linux)");

  // The first call ran without a client User-Agent and used the agent's alone. With one present,
  // the agent's name is appended after a space and the result stays a single value.
  in.Add("User-Agent", "Mozilla/5.0");
  EXPECT_EQ(forwardHeaders(in, "QuilloDesktop/9 (linux)").Get("User-Agent"),
            "Mozilla/5.0 QuilloDesktop/9 (linux)");
}

TEST(ProxyForwardURL, DecodedPathEncodedAgainAndTheRawQueryAsReceived) {
  // The two parts are treated differently: the path arrives decoded and has to be escaped again,
  // while the query is passed on byte for byte, with its token and its `%20` unchanged.
  EXPECT_EQ(forwardURL("http://s:1", "/api/documents/a b", "token=x&q=%20"),
            "http://s:1/api/documents/a%20b?token=x&q=%20");
  // Left bare, `?` would start a query, `#` a fragment and `%` an escape, and the server would see
  // another path. The base's own path stays in front, and an empty query adds no question mark.
  EXPECT_EQ(forwardURL("http://s:1/base", "/api/x?y#z%", ""), "http://s:1/base/api/x%3Fy%23z%25");
  // These characters are allowed within a path segment and must not be escaped.
  EXPECT_EQ(forwardURL("http://s", "/api/a:b@c,d;e", ""), "http://s/api/a:b@c,d;e");
}

TEST(ProxyCopyResponseHeaders, FiltersAndTurnsServerLocationsIntoPaths) {
  http::Headers server;
  for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Type", "application/json"},
           {"Content-Length", "12"},
           {"set-cookie", "a=1"},
           {"Set-Cookie", "b=2"},
           {"Strict-Transport-Security", "max-age=1"},
           {"Alt-Svc", "h3=\":443\""},
           {"Access-Control-Allow-Origin", "*"},
           {"access-control-allow-headers", "x"},
           {"Access-Control-Allow-Methods", "GET"},
           {"Access-Control-Allow-Credentials", "true"},
           {"Connection", "close"},
           {"Transfer-Encoding", "chunked"},
           {"ETag", "\"e\""},
           {"Cache-Control", "private"},
           {"Content-Disposition", "attachment"},
           {"Vary", "A"},
           {"Vary", "B"}}) {
    server.Add(n, v);
  }
  // The target already holds fields before the copy, to show that hop-by-hop filtering covers the
  // target too while its other fields survive in front of the copied ones.
  http::Headers local;
  local.Add("Keep-Alive", "timeout=1");  // hop-by-hop headers go, whoever set them
  local.Add("X-Mine", "1");
  copyResponseHeaders(local, server, "http://s:1");
  // Content-Length passes here, unlike in forwardHeaders. Cookies, Alt-Svc,
  // Strict-Transport-Security and the Access-Control fields go in whatever letter case they come,
  // and both Vary fields remain separate.
  EXPECT_THAT(names(local), ElementsAre("X-Mine", "Content-Type", "Content-Length", "ETag",
                                        "Cache-Control", "Content-Disposition", "Vary", "Vary"));

  struct Case {
    std::string location, want;
  };
  const std::vector<Case> cases = {
      {"http://s:1/app/home", "/app/home"},
      {"http://s:1/", "/"},
      {"http://s:1", "http://s:1"},
      {"http://s:10/app/", "http://s:10/app/"},
      {"https://elsewhere/x", "https://elsewhere/x"},
      {"/relative", "/relative"},
  };
  for (const auto& c : cases) {
    http::Headers from, to;
    from.Add("Location", c.location);
    copyResponseHeaders(to, from, "http://s:1");
    EXPECT_EQ(to.Get("Location"), c.want) << c.location;
  }
}

// Patterns ----------------------------------------------------------------------

TEST(ProxyDocumentPatterns, IdsOfEightToSixtyFourCharacters) {
  struct Case {
    const char* path;
    bool doc;
    std::string id, form;
    bool file;
  };
  const std::vector<Case> cases = {
      {"/api/documents/abcd-123", true, "abcd-123", "", false},
      {"/api/documents/abcd-123/text", true, "abcd-123", "text", false},
      {"/api/documents/abcd-123/markdown", true, "abcd-123", "markdown", false},
      {"/api/documents/abcd-123/html", true, "abcd-123", "html", false},
      {"/api/documents/abcd-123/file", false, "abcd-123", "", true},
      {"/api/documents/abc-123", false, "", "", false},  // seven characters
      {"/api/documents/abcd_123", false, "", "", false},
      {"/api/documents/abcd-123/pdf", false, "", "", false},
      {"/api/documents/todo/count", false, "", "", false},
  };
  for (const auto& c : cases) {
    std::string id, form;
    // FullMatch anchors both ends, so a longer path cannot match by its beginning. A path without
    // a form still matches and leaves `form` empty.
    EXPECT_EQ(RE2::FullMatch(c.path, docPathRE(), &id, &form), c.doc) << c.path;
    if (c.doc) {
      EXPECT_EQ(id, c.id) << c.path;
      EXPECT_EQ(form, c.form) << c.path;
    }
    std::string fileID;
    EXPECT_EQ(RE2::FullMatch(c.path, docFileRE(), &fileID), c.file) << c.path;
    if (c.file) {
      EXPECT_EQ(fileID, c.id);
    }
  }
  // The upper bound of the id length, tested on both sides: 64 characters match and 65 do not.
  EXPECT_TRUE(RE2::FullMatch("/api/documents/" + std::string(64, 'a'), docPathRE()));
  EXPECT_FALSE(RE2::FullMatch("/api/documents/" + std::string(65, 'a'), docPathRE()));
}

// http::jsonBody ----------------------------------------------------------------------

Result<Json> decodeBody(std::string body) {
  // Sets nothing but the body, so the outcome rests on the bytes read. The error is handed on as
  // it came, which lets the tests check its kind with Is.
  http::Request r;
  r.SetBody(std::make_unique<quillo::testing::StringReader>(std::move(body)));
  Json v;
  if (auto ok = http::jsonBody(r, v); !ok) return Fail(ok.error());
  return v;
}

TEST(ProxyJsonBody, OneValueWithinOneMebibyte) {
  // Decoding stops after the first complete value, so even the invalid `junk` behind it causes no
  // error.
  auto v = decodeBody(R"({"a": 1} {"ignored": true} junk)");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(EncodeJSON(*v), R"({"a":1})");

  // The two quotes count as well: with limit - 2 letters the body is exactly as long as the limit
  // and still fits.
  std::string fits = "\"" + std::string(http::kSmallBodyLimit - 2, 'x') + "\"";
  EXPECT_TRUE(decodeBody(fits).has_value());

  // Two bytes over the limit. The excess is cut off, the closing quote with it, so the failure
  // shows up as an unexpected end rather than as a size error.
  std::string tooLong = "\"" + std::string(http::kSmallBodyLimit, 'x') + "\"";
  auto cut = decodeBody(tooLong);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(ErrUnexpectedEOF()));

  // A syntax error inside the limit has to stay distinguishable from a body that ended too early.
  auto bad = decodeBody("{\"a\": tru}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().Is(ErrUnexpectedEOF()));
  // At 200000 bytes this is well within the size limit, so it is the depth that is refused, with
  // an error instead of exhausting the stack.
  auto deep = decodeBody(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().Text().find("nesting deeper"), std::string::npos);
  auto empty = decodeBody("");
  ASSERT_FALSE(empty.has_value());
  // An empty body reports the same error as a truncated one.
  EXPECT_TRUE(empty.error().Is(ErrUnexpectedEOF()));
}

}  // namespace
}  // namespace quillo::agent
