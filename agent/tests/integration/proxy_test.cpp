// The pass-through end to end: the real quillo-agent between a raw HTTP client
// and the fake document server, with the agent's store opened beside it to see
// what was cached where.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../http/test_util.h"
#include "agent_process.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/query.h"
#include "store/store.h"
#include "support/fake_server.h"
#include "vault/vault.h"

extern char** environ;

namespace quillo::agent {
namespace {

using http::testing::RawConn;
using http::testing::RawResponse;
using ::testing::HasSubstr;

// Waits are bounded only so that a broken build fails instead of hanging.
constexpr auto kSafety = std::chrono::seconds(30);

struct Resp {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool complete = false;

  Json json() const {
    auto j = ParseJSON(body);
    return j ? *j : Json();
  }
};

std::string requestText(std::string_view method, std::string_view target, std::string_view host,
                        const std::vector<http::Field>& headers, std::string_view body) {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: ";
  s += host;
  s += "\r\n";
  for (const auto& f : headers) s += f.name + ": " + f.value + "\r\n";
  if (!body.empty() || method == "POST")
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

Resp toResp(RawResponse r) {
  return Resp{r.status, std::move(r.headers), std::move(r.body), r.complete};
}

// One fake server and one agent in front of it, on a data folder of the
// test's own.
class PassThroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    ASSERT_NE(fake.port(), 0);
    fake.onFailure = [](const std::string& e) { ADD_FAILURE() << e; };
    auto k = vault::Generate();
    ASSERT_TRUE(k) << k.error().Text();
    key = *k;
    dataDir = tmp.path() + "/data";
    std::filesystem::create_directories(dataDir);
    server = fake.address();
    ASSERT_NO_FATAL_FAILURE(startAgent(server));
  }

  void TearDown() override {
    if (HasFailure() && agent) std::cerr << "agent's log:\n" << agent->stderrText();
    stopAgent();
  }

  void startAgent(const std::string& configured) {
    {
      std::ofstream cfg(dataDir + "/config.json", std::ios::trunc);
      Json c{{"server", configured}, {"connected", true}};
      for (auto& [k, v] : configExtra.items()) c[k] = v;
      cfg << EncodeJSON(c);
    }
    agent =
        std::make_unique<testing::AgentProcess>(std::vector<std::string>{"--data-dir", dataDir});
    std::string secret(64, 'a');
    secret[0] = static_cast<char>('a' + (restarts++ % 6));
    agent->write(EncodeJSON(Json{{"key", key}, {"secret", secret}}) + "\n");
    Json ready = agent->readReady();
    ASSERT_TRUE(ready.contains("port"));
    port = ready["port"].get<std::uint16_t>();
    host = "127.0.0.1:" + std::to_string(port);

    RawConn c(port);
    c.Send(requestText("GET", "/__desktop/enter?k=" + secret + "&to=/app/", host, {}, ""));
    auto r = c.Read();
    ASSERT_EQ(r.status, 302);
    std::string set = r.headers.Get("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
    ASSERT_TRUE(HasPrefix(cookie, "quillo_desktop="));
  }

  // The end of its input stops the agent, as when the shell goes away.
  void stopAgent() {
    if (!agent) return;
    agent->closeStdin();
    agent->wait();
    agent.reset();
  }

  // Waits for a line of the agent's log holding `text`.
  bool logged(std::string_view text) {
    return agent->waitStderr(text).find(text) != std::string::npos;
  }
  int loggedCount(std::string_view text) {
    std::string all = agent->stderrText();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  void restartAgent(const std::string& configured) {
    stopAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent(configured));
  }

  // What the window sends: its cookie, the token when given, more headers.
  std::string apiText(std::string_view method, std::string_view target, std::string_view token,
                      std::vector<http::Field> headers, std::string_view body) {
    headers.insert(headers.begin(), {"Cookie", cookie});
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + std::string(token)});
    return requestText(method, target, host, headers, body);
  }

  // One request on a connection of its own. After the answer, a second
  // request on the same connection returns only once the agent's handler of
  // the first has ended: its cache entry or sign-out is then done.
  Resp api(std::string_view method, std::string_view target, std::string_view token = "",
           std::vector<http::Field> headers = {}, std::string_view body = "") {
    RawConn c(port);
    c.Send(apiText(method, target, token, std::move(headers), body));
    Resp r = toResp(c.Read(method == "HEAD"));
    if (r.complete && !AsciiEqualFold(r.headers.Get("Connection"), "close")) {
      c.Send(apiText("GET", "/__quillo-test/after", "", {}, ""));
      EXPECT_EQ(c.Read().status, 404);
    }
    return r;
  }
  Resp get(std::string_view target, std::string_view token = "") {
    return api("GET", target, token);
  }

  // Signs in through the agent, which learns the identity; gives the token.
  std::string signIn(const std::string& userID) {
    auto r =
        api("POST", "/api/auth/login", "", {{"Content-Type", "application/json"}},
            EncodeJSON(Json{{"email", userID + "@example.com"}, {"password", "pw-" + userID}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("token", "");
  }

  std::string userNS(const std::string& userID) const {
    return "user|" + server + "|org-1|" + userID;
  }
  std::string serverNS() const { return "server|" + server; }

  // The agent's store, opened beside it with the same key.
  const store::Store& cache() {
    if (!store_) {
      auto v = vault::Vault::New(key);
      EXPECT_TRUE(v);
      vault_ = std::make_unique<vault::Vault>(std::move(*v));
      auto st = store::Store::Open(dataDir + "/cache", *vault_);
      EXPECT_TRUE(st) << st.error().Text();
      store_ = std::make_unique<store::Store>(std::move(*st));
    }
    return *store_;
  }
  bool cached(std::string_view ns, std::string_view k) { return cache().Has(ns, k); }
  std::string cachedBody(std::string_view ns, std::string_view k) {
    auto r = cache().Read(ns, k);
    return r ? r->body : std::string("<missing>");
  }

  // A canned 200 answer of the fake server.
  void answer(const std::string& path, const std::string& body, Json extra = Json::object()) {
    Json r{{"path", path}, {"status", 200}, {"body", body}, {"content_type", "text/plain"}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    fake.rule(r);
  }

  Json configExtra = Json::object();  // more settings for the next start
  testing::ScopedDir tmp;
  quillo::testing::FakeServer fake;
  std::string key, dataDir, server, host, cookie;
  std::uint16_t port = 0;
  int restarts = 0;
  std::unique_ptr<testing::AgentProcess> agent;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<store::Store> store_;
};

void expectOffline(const Resp& r, std::string_view body) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("X-Quillo-Offline"), "1");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, body);
  EXPECT_TRUE(r.complete);
}

void expect503(const Resp& r) {
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"offline\",\"offline\":true}\n");
  EXPECT_EQ(r.headers.Get("X-Quillo-Offline"), "");
}

// ---- answer keys and exclusions ----

TEST_F(PassThroughTest, AnswerKeysIgnoreTheTokenAndTheOrderOfParameters) {
  fake.user("u1");
  std::string t1 = signIn("u1"), t2 = signIn("u1");
  ASSERT_NE(t1, t2);
  answer("/api/things", "things");
  answer("/api/one", "one");

  auto r = get("/api/things?b=2&a=1&token=" + t1);
  EXPECT_EQ(r.body, "things");
  EXPECT_TRUE(cached(userNS("u1"), "/api/things?a=1&b=2"));
  EXPECT_TRUE(get("/api/one?token=" + t1).status == 200);
  EXPECT_TRUE(cached(userNS("u1"), "/api/one"));

  // The other token of the same user finds both while the server is away.
  fake.down();
  expectOffline(get("/api/things?a=1&b=2", t2), "things");
  expectOffline(get("/api/one", t2), "one");
  expect503(get("/api/things?a=1", t2));
}

TEST_F(PassThroughTest, ExcludedPathsAreNeverCached) {
  fake.user("u1");
  std::string t = signIn("u1");
  struct Case {
    std::string path;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"/api/search", false},          {"/api/search/x", true},       {"/api/queue", true},
      {"/api/queue/1", false},         {"/api/health", false},        {"/api/admin/users", false},
      {"/api/setup/restore/1", false}, {"/api/breaker/state", false},
  };
  for (const auto& c : cases) {
    if (c.path != "/api/health") answer(c.path, "body of " + c.path);
    auto r = get(c.path, t);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(cached(userNS("u1"), c.path), c.cached) << c.path;
  }
}

TEST_F(PassThroughTest, ExcludedAnswersWithoutATokenGoToTheServerNamespace) {
  answer("/api/public", "public");
  EXPECT_EQ(get("/api/public").body, "public");
  EXPECT_EQ(cachedBody(serverNS(), "/api/public"), "public");
  fake.down();
  expectOffline(get("/api/public"), "public");
}

TEST_F(PassThroughTest, OnlyPlainGetAnswersOfStatus200AreCached) {
  fake.user("u1");
  std::string t = signIn("u1");
  answer("/api/br", "not really brotli", {{"br", true}});
  answer("/api/gz", "gzip on the wire", {{"gzip", true}});
  fake.rule({{"path", "/api/missing"}, {"status", 404}});
  fake.rule({{"path", "/api/posted"}, {"status", 200}, {"body", "posted"}});

  auto br = get("/api/br", t);
  EXPECT_EQ(br.body, "not really brotli");
  EXPECT_EQ(br.headers.Get("Content-Encoding"), "br");
  EXPECT_FALSE(cached(userNS("u1"), "/api/br"));

  // The client layer asked for gzip itself and decoded it: plain again.
  auto gz = get("/api/gz", t);
  EXPECT_EQ(gz.body, "gzip on the wire");
  EXPECT_EQ(gz.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(cachedBody(userNS("u1"), "/api/gz"), "gzip on the wire");

  EXPECT_EQ(get("/api/missing", t).status, 404);
  EXPECT_FALSE(cached(userNS("u1"), "/api/missing"));
  EXPECT_EQ(api("POST", "/api/posted", t).body, "posted");
  EXPECT_FALSE(cached(userNS("u1"), "/api/posted"));
  EXPECT_EQ(api("HEAD", "/api/gz?h=1", t).status, 200);
  EXPECT_FALSE(cached(userNS("u1"), "/api/gz?h=1"));
}

TEST_F(PassThroughTest, AnswersUpTo32MiBAreCachedDeclaredOrNot) {
  fake.user("u1");
  std::string t = signIn("u1");
  const std::int64_t limit = 32 << 20;
  fake.rule({{"path", "/api/at-limit"}, {"status", 200}, {"size", limit}});
  fake.rule({{"path", "/api/over-limit"}, {"status", 200}, {"size", limit + 1}});
  fake.rule({{"path", "/api/chunked"}, {"status", 200}, {"size", limit + 1}, {"chunked", true}});
  // Compressed by the server, decoded by the agent: no length is left.
  fake.rule({{"path", "/api/gzip-at-limit"}, {"status", 200}, {"size", limit}, {"gzip", true}});
  fake.rule({{"path", "/api/gzip-over"}, {"status", 200}, {"size", limit + 1}, {"gzip", true}});

  auto at = get("/api/at-limit", t);
  EXPECT_EQ(at.body.size(), static_cast<std::size_t>(limit));
  EXPECT_TRUE(cached(userNS("u1"), "/api/at-limit"));

  auto over = get("/api/over-limit", t);
  EXPECT_EQ(over.body.size(), static_cast<std::size_t>(limit + 1));
  EXPECT_TRUE(over.complete);
  EXPECT_FALSE(cached(userNS("u1"), "/api/over-limit"));

  // Without a declared length the bytes relayed count: the client gets them
  // all, the cache at most 32 MiB.
  for (std::string path : {"/api/chunked", "/api/gzip-over"}) {
    auto r = get(path, t);
    EXPECT_EQ(r.body.size(), static_cast<std::size_t>(limit + 1)) << path;
    EXPECT_TRUE(r.complete) << path;
    EXPECT_FALSE(cached(userNS("u1"), path)) << path;
  }
  EXPECT_EQ(get("/api/gzip-at-limit", t).body.size(), static_cast<std::size_t>(limit));
  EXPECT_TRUE(cached(userNS("u1"), "/api/gzip-at-limit"));
}

// ---- document files ----

TEST_F(PassThroughTest, DocumentFilesGoToTheUsersFilesNamespace) {
  fake.user("u1");
  std::string t = signIn("u1");
  fake.ctl("POST", "documents",
           {{"id", "doc-0001"}, {"file_text", "%PDF bytes"}, {"filename", "a b.pdf"}});
  const std::string file = "/api/documents/doc-0001/file";

  // Without a token: relayed, never cached.
  auto anon = get(file);
  EXPECT_EQ(anon.status, 401);
  answer(file, "public file");
  EXPECT_EQ(get(file).body, "public file");
  EXPECT_FALSE(cached(serverNS(), file));
  ASSERT_TRUE(fake.ctl("POST", "rules/clear")["ok"].get<bool>());

  auto r = get(file + "?download=1", t);
  EXPECT_EQ(r.body, "%PDF bytes");
  std::string disposition = r.headers.Get("Content-Disposition");
  EXPECT_THAT(disposition, HasSubstr("a b.pdf"));
  EXPECT_EQ(cachedBody(userNS("u1") + "|files", file), "%PDF bytes");
  EXPECT_FALSE(cached(userNS("u1"), file + "?download=1"));

  fake.down();
  auto off = get(file + "?inline=1", t);
  expectOffline(off, "%PDF bytes");
  EXPECT_EQ(off.headers.Get("Content-Disposition"), disposition);
  EXPECT_EQ(off.headers.Get("Content-Type"), "application/pdf");
  // Without a token no file is served, even one the user has.
  expect503(get(file));
}

TEST_F(PassThroughTest, DocumentFilesThatCouldRunScriptAreDownloads) {
  fake.user("u1");
  std::string t = signIn("u1");
  struct Case {
    std::string id, filename, type;
    bool active;
  } cases[] = {
      {"doc-html01", "page.html", "text/html; charset=utf-8", true},
      {"doc-svg001", "pic.svg", "image/svg+xml", true},
      {"doc-xhtml1", "a.xhtml", "application/xhtml+xml", true},
      {"doc-pdf001", "a.pdf", "application/pdf", false},
      {"doc-png001", "a.png", "image/png", false},
  };
  for (const auto& c : cases) {
    fake.ctl("POST", "documents",
             {{"id", c.id},
              {"file_text", "<script>alert(1)</script>"},
              {"filename", c.filename},
              {"content_type", c.type}});
  }
  for (bool offline : {false, true}) {
    if (offline) fake.down();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filename + (offline ? " from the cache" : " from the server"));
      auto r = get("/api/documents/" + c.id + "/file", t);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
      const std::string disposition = r.headers.Get("Content-Disposition");
      if (c.active) {
        EXPECT_TRUE(disposition.starts_with("attachment")) << disposition;
        EXPECT_THAT(disposition, HasSubstr(c.filename));
        EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "sandbox; default-src 'none'");
      } else {
        EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "");
      }
    }
  }
}

// ---- identities: 401, sign-in, sign-out, look-ups, another server ----

TEST_F(PassThroughTest, SignInAnswersAreLearnedAndRelayedUnchanged) {
  fake.user("u1", {{"signin", {{"extra", "<&>"}}}});
  auto r = api("POST", "/api/auth/login", "", {{"Content-Type", "application/json"}},
               R"({"email":"u1@example.com","password":"pw-u1"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["extra"], "<&>");
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  // The list of the new user is loaded (none saved: empty) and indexed.
  EXPECT_TRUE(logged("offline index ready: 0 documents"));

  std::string t = r.json()["token"];
  answer("/api/mine", "mine");
  get("/api/mine", t);
  EXPECT_TRUE(cached(userNS("u1"), "/api/mine"));
}

TEST_F(PassThroughTest, SignInAnswersOverOneMebibyteAreCutOff) {
  fake.rule({{"path", "/api/auth/big"},
             {"method", "POST"},
             {"status", 200},
             {"body", std::string((1 << 20) + 1, 'x')}});
  fake.rule({{"path", "/api/auth/cut"},
             {"method", "POST"},
             {"status", 200},
             {"body", "{\"token\":\"abcdefgh\"}"},
             {"cut", true}});
  for (std::string path : {"/api/auth/big", "/api/auth/cut"}) {
    auto r = api("POST", path, "", {}, "{}");
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_EQ(r.body, "{\"error\":\"the server's answer was cut off\"}\n") << path;
  }
}

TEST_F(PassThroughTest, UnknownTokensAreLookedUpOnceAtATime) {
  auto made = fake.user("u1");
  std::string t = made["token"];  // never seen by the agent
  answer("/api/a", "a");
  const Json lookUp =
      fake.ctl("POST", "rules", {{"path", "/api/me"}, {"hold", true}, {"times", 1}});
  // The sync's pass, which the learnt user starts, asks "/api/me" too (after
  // the list): held at the list, it leaves the look-ups alone to count.
  fake.rule({{"path", "/api/documents"}, {"hold", true}, {"times", 1}});

  EXPECT_EQ(get("/api/a", t).body, "a");
  ASSERT_TRUE(fake.ctl("GET", "wait?path=/api/me&count=1")["ok"].get<bool>());
  // Unknown while the look-up runs: not cached, and no second look-up.
  EXPECT_EQ(get("/api/a?second=1", t).body, "a");
  EXPECT_FALSE(cached(userNS("u1"), "/api/a"));
  EXPECT_EQ(fake.requests("/api/me").size(), 1u);

  fake.ctl("POST", "release", {{"id", lookUp["id"]}});
  EXPECT_TRUE(logged("offline index ready: 0 documents"));
  auto me = fake.requests("/api/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0]["headers"]["authorization"], "Bearer " + t);
  get("/api/a", t);
  EXPECT_TRUE(cached(userNS("u1"), "/api/a"));
  fake.ctl("POST", "release");
}

TEST_F(PassThroughTest, A401ForgetsOneTokenASignOutTheWholeUser) {
  // u1: a 401 to a request; u2: a sign-out answered 401; u3: a sign-out the
  // server accepts; u4: a sign-out while the server is away.
  std::map<std::string, std::vector<std::string>> tokens;
  for (std::string u : {"u1", "u2", "u3", "u4"}) {
    fake.user(u);
    tokens[u] = {signIn(u), signIn(u)};
  }
  answer("/api/kept", "kept");
  for (std::string u : {"u1", "u2", "u3", "u4"}) get("/api/kept", tokens[u][0]);

  fake.ctl("POST", "tokens/revoke", {{"token", tokens["u1"][0]}});
  EXPECT_EQ(get("/api/home", tokens["u1"][0]).status, 401);
  fake.ctl("POST", "tokens/revoke", {{"token", tokens["u2"][0]}});
  EXPECT_EQ(api("POST", "/api/auth/logout", tokens["u2"][0], {}, "").status, 401);
  EXPECT_TRUE(cached(userNS("u2"), "/api/kept"));
  EXPECT_EQ(loggedCount("signed out"), 0);

  EXPECT_EQ(api("POST", "/api/auth/logout", tokens["u3"][0], {}, "").status, 200);
  EXPECT_FALSE(cached(userNS("u3"), "/api/kept"));
  EXPECT_TRUE(logged("signed out: local data removed"));

  fake.down();
  // A 401 forgot that token only: the cached data stays for the others.
  for (std::string u : {"u1", "u2"}) {
    expect503(get("/api/kept", tokens[u][0]));
    expectOffline(get("/api/kept", tokens[u][1]), "kept");
  }
  // A sign-out forgot every token of the user.
  expect503(get("/api/kept", tokens["u3"][1]));

  // Signing out works offline for a known identity, and only for one.
  expect503(api("POST", "/api/auth/logout", "unknown-token", {}, ""));
  auto r = api("POST", "/api/auth/logout", tokens["u4"][0], {}, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(cached(userNS("u4"), "/api/kept"));
  expect503(get("/api/kept", tokens["u4"][1]));
}

TEST_F(PassThroughTest, AnIdentityOfAnotherServerIsRefused) {
  fake.user("u1");
  std::string t = signIn("u1");
  // The same server under another name is another server to the agent.
  restartAgent("http://localhost:" + std::to_string(fake.port()));
  // What the first agent's sync asked for is not what this test is about.
  fake.ctl("POST", "requests/clear");
  const std::string want = "{\"error\":\"signed in to a different server\"}\n";
  for (std::string method : {"GET", "POST"}) {
    auto r = api(method, "/api/documents", t, {}, "");
    EXPECT_EQ(r.status, 401) << method;
    EXPECT_EQ(r.body, want) << method;
  }
  fake.down();
  EXPECT_EQ(get("/api/documents", t).body, want);
  EXPECT_EQ(fake.requests("/api/documents").size(), 0u);
}

// ---- forwarding ----

TEST_F(PassThroughTest, HeadersAreFilteredBothWays) {
  answer("/api/echo", "ok");
  auto r = api("POST", "/api/echo?token=q&x=%20y", "",
               {{"Origin", "http://" + host},
                {"Referer", "http://" + host + "/app/"},
                {"User-Agent", "WebView/1"},
                {"Accept-Encoding", "br"},
                {"Keep-Alive", "timeout=5"},
                {"Te", "trailers"},
                {"X-Custom", "kept"},
                {"Content-Type", "application/json"}},
               "{\"a\":1}");
  ASSERT_EQ(r.status, 200);
  auto logged = fake.requests("/api/echo");
  ASSERT_EQ(logged.size(), 1u);
  const Json& e = logged[0];
  EXPECT_EQ(e["target"], "/api/echo?token=q&x=%20y");
  EXPECT_EQ(e["body_size"], 7);
  const Json& h = e["headers"];
  EXPECT_EQ(h.value("user-agent", ""), "WebView/1 QuilloDesktop/0.1.11 (linux)");
  EXPECT_EQ(h.value("x-custom", ""), "kept");
  EXPECT_EQ(h.value("content-type", ""), "application/json");
  EXPECT_EQ(h.value("accept-encoding", ""), "gzip");
  for (std::string gone : {"cookie", "origin", "referer", "keep-alive", "te"}) {
    EXPECT_FALSE(h.contains(gone)) << gone;
  }

  // The other way: the server's cookies, its transport security and its
  // cross-origin grants stay out; its own Location becomes a path.
  fake.rule({{"path", "/api/moved"},
             {"status", 302},
             {"headers",
              {{"Location", server + "/app/home"},
               {"Set-Cookie", "s=1"},
               {"Strict-Transport-Security", "max-age=9"},
               {"Access-Control-Allow-Origin", "*"},
               {"X-Server", "yes"}}}});
  fake.rule({{"path", "/api/away"},
             {"status", 302},
             {"headers", {{"Location", "https://elsewhere.example/x"}}}});
  auto moved = get("/api/moved");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers.Get("Location"), "/app/home");
  EXPECT_EQ(moved.headers.Get("X-Server"), "yes");
  for (std::string gone :
       {"Set-Cookie", "Strict-Transport-Security", "Access-Control-Allow-Origin"}) {
    EXPECT_FALSE(moved.headers.Has(gone)) << gone;
  }
  EXPECT_EQ(get("/api/away").headers.Get("Location"), "https://elsewhere.example/x");
}

// ---- offline fallbacks ----

TEST_F(PassThroughTest, GatewayAndTransportErrorsFallBackToTheCache) {
  fake.user("u1");
  std::string t = signIn("u1");
  answer("/api/kept", "kept", {{"times", 1}, {"headers", {{"Cache-Control", "max-age=600"}}}});
  get("/api/kept", t);

  fake.rule({{"path", "/api/kept"}, {"status", 502}, {"times", 2}});
  fake.rule({{"path", "/api/kept2"}, {"status", 504}});
  fake.rule({{"path", "/api/kept3"}, {"status", 500}});
  expectOffline(get("/api/kept", t), "kept");
  EXPECT_EQ(get("/api/kept2", t).status, 504);  // nothing cached: the server's answer
  EXPECT_EQ(get("/api/kept3", t).status, 500);
  // A gateway error is an answer: the server still counts as reachable.
  expectOffline(get("/api/kept", t), "kept");
  EXPECT_EQ(fake.requests("/api/kept").size(), 3u);

  fake.down();
  expectOffline(get("/api/kept", t), "kept");
  expect503(get("/api/never", t));
  expect503(api("POST", "/api/kept", t, {}, "{}"));
  auto head = api("HEAD", "/api/kept", t);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(head.headers.Get("X-Quillo-Offline"), "1");
  EXPECT_EQ(head.body, "");

  // Known to be down now: the cache answers without trying the server.
  fake.up();
  fake.ctl("POST", "requests/clear");
  expectOffline(get("/api/kept", t), "kept");
  EXPECT_EQ(fake.requests("/api/kept").size(), 0u);
  // What the cache cannot answer is tried, and brings the server back.
  answer("/api/fresh", "fresh");
  answer("/api/kept", "kept again");
  EXPECT_EQ(get("/api/fresh", t).body, "fresh");
  auto back = get("/api/kept", t);
  EXPECT_EQ(back.body, "kept again");
  EXPECT_EQ(back.headers.Get("X-Quillo-Offline"), "");
}

TEST_F(PassThroughTest, AnExpiredIdentityGetsSessionExpiredOffline) {
  fake.user("u1", {{"signin", {{"expires_at", "2000-01-01T00:00:00Z"}}}});
  std::string t = signIn("u1");
  answer("/api/kept", "kept");
  EXPECT_EQ(get("/api/kept", t).body, "kept");  // online it is forwarded as usual
  fake.down();
  for (std::string path : {"/api/kept", "/api/search?q=x", "/api/documents"}) {
    auto r = get(path, t);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "{\"error\":\"session expired\"}\n");
    EXPECT_EQ(r.headers.Get("X-Quillo-Offline"), "");
  }
}

TEST_F(PassThroughTest, AClientThatGoesAwayLeavesTheServerReachable) {
  fake.user("u1");
  std::string t = signIn("u1");
  answer("/api/kept", "kept", {{"times", 1}});
  get("/api/kept", t);
  fake.rule({{"path", "/api/slow"}, {"hold", true}});
  {
    RawConn c(port);
    c.Send(apiText("GET", "/api/slow", t, {}, ""));
    ASSERT_TRUE(fake.ctl("GET", "wait?path=/api/slow&count=1")["ok"].get<bool>());
  }  // the client hangs up while the agent waits for the server
  fake.ctl("POST", "release");
  answer("/api/kept", "fresh");
  auto r = get("/api/kept", t);
  EXPECT_EQ(r.body, "fresh");
  EXPECT_EQ(r.headers.Get("X-Quillo-Offline"), "");
}

// A request body the agent cannot read is the client's fault: it gets 400,
// and the server is still asked next time.
TEST_F(PassThroughTest, AMalformedRequestBodyLeavesTheServerReachable) {
  fake.user("u1");
  std::string t = signIn("u1");
  answer("/api/kept", "kept", {{"times", 1}});
  get("/api/kept", t);
  answer("/api/kept", "fresh");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad size", "zz\r\nabc\r\n0\r\n\r\n"},
      {"overflowing size", "1ffffffffffffffffff\r\nabc\r\n0\r\n\r\n"},
      {"negative size", "-3\r\nabc\r\n0\r\n\r\n"},
      {"missing line end", "3\r\nabcdef0\r\n\r\n"},
  };
  for (const auto& [name, framing] : cases) {
    SCOPED_TRACE(name);
    RawConn c(port);
    c.Send("POST /api/notes HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
           "\r\nAuthorization: Bearer " + t + "\r\nTransfer-Encoding: chunked\r\n\r\n" + framing);
    auto r = toResp(c.Read());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().value("error", ""), "the request body could not be read");
    auto after = get("/api/kept", t);
    EXPECT_EQ(after.body, "fresh");
    EXPECT_EQ(after.headers.Get("X-Quillo-Offline"), "");
  }
}

// ---- bodies that break off ----

TEST_F(PassThroughTest, ABodyCutHalfwayDoesNotLookCompleteAndIsNotCached) {
  fake.user("u1");
  std::string t = signIn("u1");
  const std::string body(200000, 'c');
  answer("/api/cut", body, {{"cut", true}});
  answer("/api/cut-chunked", body, {{"cut", true}, {"chunked", true}});
  for (std::string path : {"/api/cut", "/api/cut-chunked"}) {
    auto r = get(path, t);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.complete) << path;
    EXPECT_LT(r.body.size(), body.size()) << path;
    EXPECT_FALSE(cached(userNS("u1"), path)) << path;
  }
  // The agent counts the server as reachable (it answered) and keeps serving.
  answer("/api/whole", "whole");
  EXPECT_EQ(get("/api/whole", t).body, "whole");
}

// ---- offline list and search ----

class OfflineAnswersTest : public PassThroughTest {
 protected:
  // Three documents of u1, saved as a sync would have saved them.
  void seed() {
    const auto& st = cache();
    std::string ns = userNS("u1");
    Json rows = Json::array();
    for (int i = 1; i <= 3; ++i) {
      std::string id = "doc-000" + std::to_string(i);
      std::string type = i == 3 ? "letter" : "invoice";
      rows.push_back(Json{{"id", id},
                          {"filename", id + ".pdf"},
                          {"doc_type", type},
                          {"short_summary", "summary " + id}});
      ASSERT_TRUE(st.PutJSON(ns, "/api/documents/" + id, Json{{"title", "Invoice " + id}}));
      ASSERT_TRUE(st.PutJSON(ns, "/api/documents/" + id + "/text",
                             Json{{"text", "invoice number " + std::to_string(i) + " paid"}}));
    }
    ASSERT_TRUE(st.PutJSON(ns, "desktop:list", rows));
  }
};

TEST_F(OfflineAnswersTest, ListAndSearchComeFromTheSavedListAndTheIndex) {
  seed();
  fake.user("u1");
  // The sync that the sign-in wakes must not replace the seeded list.
  fake.rule({{"path", "/api/documents"}, {"status", 503}});
  std::string t = signIn("u1");
  ASSERT_TRUE(logged("offline index ready: 3 documents"));
  fake.down();

  auto search = get("/api/search?q=invoice&limit=2", t);
  EXPECT_EQ(search.status, 200);
  EXPECT_EQ(search.headers.Get("X-Quillo-Offline"), "1");
  Json s = search.json();
  EXPECT_EQ(s["query"], "invoice");
  EXPECT_EQ(s["mode"], "offline");
  ASSERT_EQ(s["results"].size(), 2u);
  EXPECT_EQ(s["results"][0]["doc_type"],
            s["results"][0]["document_id"] == "doc-0003" ? "letter" : "invoice");
  EXPECT_EQ(get("/api/search", t).json()["results"], Json::array());
  expect503(get("/api/search?q=invoice"));  // no identity, no search

  Json list = get("/api/documents", t).json();
  EXPECT_EQ(list["count"], 3);
  EXPECT_EQ(list["documents"][0]["id"], "doc-0001");
  Json letters = get("/api/documents?doc_type=letter", t).json();
  EXPECT_EQ(letters["count"], 1);
  EXPECT_EQ(letters["documents"][0]["id"], "doc-0003");
}

// ---- the background sync ----

// Signing in wakes the sync; after its pass, an offline search finds a
// Hebrew word behind a prefix letter in a synced text, and the essentials
// answer a first screen offline.
TEST_F(PassThroughTest, ASyncPassFeedsTheOfflineSearch) {
  fake.user("u1");
  fake.ctl("POST", "documents",
           Json{{"documents",
                 Json::array({Json{{"id", "doc-hebrew-01"}, {"text", "שילמנו את החשבונית בזמן"}},
                              Json{{"id", "doc-other-01"}, {"text", "nothing to see here"}}})}});
  std::string t = signIn("u1");
  for (std::string id : {"doc-hebrew-01", "doc-other-01"}) {
    Json w = fake.ctl("GET", "wait?path=/api/documents/" + id + "/text&count=1&timeout=20");
    ASSERT_EQ(w["ok"], true) << agent->stderrText();
  }
  fake.down();
  // The text is indexed right after it is stored; the offline answer shows
  // it once it is there.
  Json results = Json::array();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (results.empty() && std::chrono::steady_clock::now() < until) {
    auto r = get("/api/search?q=" + http::formEncode("חשבונית"), t);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("X-Quillo-Offline"), "1");
    results = r.json()["results"];
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["document_id"], "doc-hebrew-01");
  auto home = get("/api/home", t);
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.headers.Get("X-Quillo-Offline"), "1");
  EXPECT_EQ(home.json()["document_count"], 2);
}

// ---- no data lost under load ----

TEST_F(PassThroughTest, ConcurrentRequestsWhileTheServerFlipsGetTheirOwnBytes) {
  fake.user("u1");
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) tokens.push_back(signIn("u1"));
  constexpr int kDocs = 50;
  std::map<std::string, std::string> want;
  Json docs = Json::array();
  for (int i = 0; i < kDocs; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "doc-%04d", i);
    // Sizes from 1 KiB to about 200 KiB, each body unlike any other.
    std::string text = "document " + std::string(id) + " ";
    while (text.size() < static_cast<std::size_t>(1024 + i * 4000)) text += id;
    want[id] = text;
    docs.push_back(Json{{"id", id}, {"file_text", text}});
  }
  fake.ctl("POST", "documents", {{"documents", docs}});

  constexpr int kRequests = 200;
  std::atomic<bool> done{false};
  std::atomic<int> whole{0}, offline{0}, broken{0}, unavailable{0};
  std::mutex failMu;
  std::vector<std::string> failures;
  std::barrier start(kRequests + 1);
  std::vector<std::thread> workers;
  for (int n = 0; n < kRequests; ++n) {
    workers.emplace_back([&, n] {
      std::string id = std::next(want.begin(), n % kDocs)->first;
      std::string target = "/api/documents/" + id + (n % 3 == 0 ? "/file?download=1" : "/file");
      start.arrive_and_wait();
      RawConn c(port);
      c.Send(apiText("GET", target, tokens[n % tokens.size()], {}, ""));
      auto r = c.Read();
      std::lock_guard lock(failMu);
      if (r.status == 200 && r.complete) {
        if (r.body != want[id]) failures.push_back(target + ": other bytes");
        (r.headers.Get("X-Quillo-Offline") == "1" ? offline : whole)++;
      } else if (r.status == 200 || r.status == 0) {
        broken++;  // cut, and it shows: short, or no answer at all
      } else if (r.status == 503) {
        unavailable++;
      } else {
        failures.push_back(target + ": status " + std::to_string(r.status));
      }
    });
  }
  std::thread flipper([&] {
    while (!done) {
      fake.down();
      fake.up();
    }
  });
  start.arrive_and_wait();
  for (auto& w : workers) w.join();
  done = true;
  flipper.join();

  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(whole + offline + broken + unavailable, kRequests);
  std::cout << "whole " << whole << ", from the cache " << offline << ", cut " << broken
            << ", unavailable " << unavailable << "\n";

  // Every file that made it into the cache holds its own bytes.
  int stored = 0;
  for (const auto& [id, body] : want) {
    std::string fileKey = "/api/documents/" + id + "/file";
    if (!cached(userNS("u1") + "|files", fileKey)) continue;
    ++stored;
    EXPECT_EQ(cachedBody(userNS("u1") + "|files", fileKey), body) << id;
  }
  EXPECT_GT(stored + whole, 0);
  // And the agent is still there.
  fake.up();
  answer("/api/after", "after");
  EXPECT_EQ(get("/api/after", tokens[0]).body, "after");
}

// ---- the outbox ----

// The agent's peak resident memory, in KiB.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (HasPrefix(line, "VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(PassThroughTest, ALargeUploadQueuedOfflineSurvivesARestartAndIsSentWhole) {
  fake.user("u1");
  std::string t = signIn("u1");
  fake.down();
  constexpr std::size_t kSize = 200 << 20;
  const std::string b = "----QuilloLargeUpload";
  const std::string head = "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + b + "--\r\n";
  const long before = peakKiB(agent->pid());

  RawConn c(port);
  ASSERT_TRUE(c.Send("POST /api/documents HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                     "\r\nAuthorization: Bearer " + t +
                     "\r\nContent-Type: multipart/form-data; boundary=" + b +
                     "\r\nContent-Length: " + std::to_string(head.size() + kSize + tail.size()) +
                     "\r\n\r\n" + head));
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  std::string chunk(1 << 20, '\0');
  for (std::size_t off = 0; off < kSize; off += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      std::size_t at = off + i;
      chunk[i] = static_cast<char>((at * 131 + at / 65536) & 0xff);
    }
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(chunk.data()),
                              chunk.size());
    ASSERT_TRUE(c.Send(chunk));
  }
  ASSERT_TRUE(c.Send(tail));
  auto r = toResp(c.Read());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["queued"], true);
  EXPECT_EQ(r.headers.Get("X-Quillo-Offline"), "1");
  // Streamed through: the agent's memory does not grow with the body.
  const long after = peakKiB(agent->pid());
  EXPECT_LT(after - before, 64 << 10) << "peak before " << before << " KiB, after " << after;
  ASSERT_TRUE(logged("upload queued until the server is back (1 waiting)"));

  // A new start sends it as soon as the server answers again.
  stopAgent();
  const std::size_t lists =
      fake.ctl("GET", "requests?bodies=0&method=GET&path=/api/documents")["requests"].size();
  fake.up();
  ASSERT_NO_FATAL_FAILURE(startAgent(server));
  // 200 MiB read back and sent may take longer than one wait.
  bool sent = false;
  for (int i = 0; i < 6 && !sent; ++i) sent = logged("queued upload sent");
  ASSERT_TRUE(sent) << agent->stderrText();
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, sum);
  auto docs = fake.ctl("GET", "documents")["documents"];
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["filename"], "big.bin");
  EXPECT_EQ(docs[0]["size"], kSize);
  EXPECT_EQ(docs[0]["sha256"], HexEncode(sum, sizeof sum));
  // The pass fetches the list once the flush is done with the queue.
  EXPECT_EQ(fake.ctl("GET", "wait?path=/api/documents&method=GET&timeout=20&count=" +
                                std::to_string(lists + 1))["ok"],
            true);
  auto status = get("/__desktop/api/status");
  EXPECT_EQ(status.json()["outbox"], Json::array()) << status.body;
}

class DeliveryTest : public PassThroughTest {
 protected:
  Resp upload(std::string_view token, const std::string& name) {
    const std::string b = "----QuilloDelivery";
    const std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
        "\"\r\nContent-Type: text/plain\r\n\r\n" + name + "\r\n--" + b + "--\r\n";
    return api("POST", "/api/documents", token,
               {{"Content-Type", "multipart/form-data; boundary=" + b}}, body);
  }
  std::size_t posts() {
    return fake.ctl("GET", "requests?bodies=0&method=POST&path=/api/documents")["requests"].size();
  }
  // The distinct file names the server holds.
  std::set<std::string> onServer() {
    std::set<std::string> names;
    const Json docs = fake.ctl("GET", "documents")["documents"];
    for (const auto& d : docs) names.insert(d["filename"]);
    return names;
  }
};

// Killed again and again while it delivers, the agent sends again at most the
// upload that was in flight: the server gets each one once, plus one per kill
// at most.
TEST_F(DeliveryTest, AKillDuringDeliveryRepeatsAtMostTheUploadInFlight) {
  fake.user("u1");
  std::string t = signIn("u1");
  fake.down();
  constexpr std::size_t kUploads = 10;
  for (std::size_t i = 0; i < kUploads; ++i) {
    auto r = upload(t, "up-" + std::to_string(i) + ".txt");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json()["queued"], true);
  }
  stopAgent();
  fake.up();
  // The first upload was tried at the server before it was queued.
  const std::size_t tried = posts();

  int kills = 0;
  for (;;) {
    const std::size_t left = kUploads - onServer().size();
    // The last one has no send behind it to tell that it was answered.
    if (left < 2) break;
    ASSERT_LT(kills, 25) << "no progress: " << posts() << " uploads sent for " << kUploads;
    const std::size_t before = posts();
    ASSERT_NO_FATAL_FAILURE(startAgent(server));
    // Killed once the next one is in flight (the one before it was answered).
    ASSERT_EQ(fake.ctl("GET", "wait?path=/api/documents&method=POST&timeout=20&count=" +
                                  std::to_string(before + 2))["ok"],
              true)
        << agent->stderrText();
    agent->signal(SIGKILL);
    agent->wait();
    agent.reset();
    ++kills;
  }
  // The next start sends what is left, the one in flight at the last kill
  // included.
  ASSERT_NO_FATAL_FAILURE(startAgent(server));
  const std::size_t listed = get("/__desktop/api/status").json()["outbox"].size();
  agent->waitStderrFor([&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("queued upload sent"); at != std::string::npos;
         at = text.find("queued upload sent", at + 1)) {
      ++n;
    }
    return n >= listed;
  });
  stopAgent();
  EXPECT_EQ(onServer().size(), kUploads);
  EXPECT_LE(posts() - tried, kUploads + static_cast<std::size_t>(kills));
}

// "Clear" and signing out keep what was never sent; it goes once the user is
// back.
TEST_F(DeliveryTest, ClearAndSignOutKeepTheQueuedUploads) {
  fake.user("u1");
  std::string t = signIn("u1");
  fake.down();
  ASSERT_EQ(upload(t, "kept.txt").json()["queued"], true);

  auto cleared =
      api("POST", "/__desktop/api/clear", "", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  ASSERT_EQ(cleared.json()["outbox"].size(), 1u) << cleared.body;
  EXPECT_EQ(cleared.json()["outbox"][0]["filename"], "kept.txt");

  auto out = api("POST", "/api/auth/logout", t, {{"Content-Type", "application/json"}}, "{}");
  ASSERT_EQ(out.status, 200) << out.body;
  ASSERT_TRUE(logged("signed out: local data removed"));
  EXPECT_TRUE(cached(userNS("u1"), "desktop:outbox"));

  fake.up();
  signIn("u1");
  ASSERT_TRUE(logged("queued upload sent")) << agent->stderrText();
  EXPECT_EQ(onServer(), std::set<std::string>{"kept.txt"});
}

// Each document file the pass-through stores is followed by a trim to the
// size cap, and the status counts what is left.
TEST_F(PassThroughTest, FilesStoredByThePassThroughAreKeptWithinTheCap) {
  configExtra = {{"max_files_mb", 1}};
  ASSERT_NO_FATAL_FAILURE(restartAgent(server));
  fake.user("u1");
  // No pass gets as far as trimming on its own.
  fake.rule({{"path", "/api/documents"}, {"method", "GET"}, {"status", 503}});
  std::string t = signIn("u1");
  for (int i = 0; i < 3; ++i) {
    const std::string id = "doc-cap-0" + std::to_string(i);
    fake.ctl("POST", "documents", Json{{"id", id}, {"size", 600 << 10}, {"seed", i}});
    auto r = get("/api/documents/" + id + "/file", t);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 600u << 10);
  }
  Json sync;
  auto until = std::chrono::steady_clock::now() + kSafety;
  while (std::chrono::steady_clock::now() < until) {
    sync = get("/__desktop/api/status").json()["sync"];
    if (sync["files"] == 1) break;
  }
  EXPECT_EQ(sync["files"], 1) << sync;
  EXPECT_LE(sync["file_bytes"].get<std::int64_t>(), 1 << 20) << sync;
  EXPECT_TRUE(cached(userNS("u1") + "|files", "/api/documents/doc-cap-02/file"));
}

}  // namespace
}  // namespace quillo::agent
