// The web application through the real quillo-agent, in front of the fake
// document server: the shell page with the desktop script, the stored pages
// and assets while the server is gone, and the background warm-up.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../http/test_util.h"
#include "agent/webapp/webapp.h"
#include "agent_process.h"
#include "base/json.h"
#include "base/strings.h"
#include "store/store.h"
#include "support/fake_server.h"
#include "vault/vault.h"

namespace quillo::agent {
namespace {

using http::testing::RawConn;
using ::testing::HasSubstr;

constexpr std::string_view kTag = "<script src=\"/__desktop/inject.js\"></script>";

struct Resp {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool complete = false;
};

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fake.port(), 0);
    fake.onFailure = [](const std::string& e) { ADD_FAILURE() << e; };
    auto k = vault::Generate();
    ASSERT_TRUE(k);
    key = *k;
    dataDir = tmp.path() + "/data";
    std::filesystem::create_directories(dataDir);
    server = fake.address();
    app = fake.ctl("GET", "app");
  }
  void TearDown() override {
    if (HasFailure() && agent) std::cerr << "agent's log:\n" << agent->stderrText();
    stopAgent();
  }

  void startAgent(bool connected = true) {
    {
      std::ofstream cfg(dataDir + "/config.json", std::ios::trunc);
      cfg << EncodeJSON(Json{{"server", server}, {"connected", connected}});
    }
    agent =
        std::make_unique<testing::AgentProcess>(std::vector<std::string>{"--data-dir", dataDir});
    std::string secret(64, static_cast<char>('a' + starts++ % 6));
    agent->write(EncodeJSON(Json{{"key", key}, {"secret", secret}}) + "\n");
    Json ready = agent->readReady();
    ASSERT_TRUE(ready.contains("port"));
    port = ready["port"].get<std::uint16_t>();
    auto r = get("/__desktop/enter?k=" + secret + "&to=/app/", false);
    ASSERT_EQ(r.status, 302);
    std::string set = r.headers.Get("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
  }
  void stopAgent() {
    if (!agent) return;
    agent->closeStdin();
    agent->wait();
    agent.reset();
  }

  // One request on a connection of its own. A second request on the same
  // connection is answered only once the agent's handler of the first has
  // ended, so what it stored is there when this returns.
  Resp request(std::string_view method, const std::string& target, bool withCookie = true) {
    RawConn c(port);
    auto text = [&](std::string_view m, const std::string& t, bool last) {
      std::string req = std::string(m) + " " + t +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
      if (withCookie && !cookie.empty()) req += "Cookie: " + cookie + "\r\n";
      if (m == "POST") req += "Content-Length: 0\r\n";
      if (last) req += "Connection: close\r\n";
      return req + "\r\n";
    };
    c.Send(text(method, target, false));
    auto r = c.Read(method == "HEAD");
    if (r.complete && !AsciiEqualFold(r.headers.Get("Connection"), "close")) {
      c.Send(text("GET", "/__quillo-test/after", true));
      (void)c.Read();
    }
    return Resp{r.status, std::move(r.headers), std::move(r.body), r.complete};
  }
  Resp get(const std::string& target, bool withCookie = true) {
    return request("GET", target, withCookie);
  }

  // The page the fake server answers, as the window must get it.
  std::string withTag(std::string page) {
    auto at = page.find("</head>");
    page.insert(at == std::string::npos ? 0 : at, kTag);
    return page;
  }
  std::vector<std::string> assets() {
    std::vector<std::string> out;
    for (const auto& n : app["assets"]) out.push_back(n.get<std::string>());
    return out;
  }
  // Replaces the fake server's application.
  void setApp(const std::string& html, const Json& files) {
    app = fake.ctl("POST", "app", Json{{"html", html}, {"assets", files}});
  }

  // Waits for the log line of a completed warm-up that saved `n` files.
  bool warmed(int n) {
    std::string line = "app saved for offline use (" + std::to_string(n) + " files)";
    return agent->waitStderr(line).find(line) != std::string::npos;
  }

  const store::Store& cache() {
    if (!store_) {
      vault_ = std::make_unique<vault::Vault>(std::move(*vault::Vault::New(key)));
      store_ = std::make_unique<store::Store>(
          std::move(*store::Store::Open(dataDir + "/cache", *vault_)));
    }
    return *store_;
  }
  std::string ns() const { return "ui|" + server; }

  testing::ScopedDir tmp;
  quillo::testing::FakeServer fake;
  Json app;
  std::string key, dataDir, server, cookie;
  std::uint16_t port = 0;
  int starts = 0;
  std::unique_ptr<testing::AgentProcess> agent;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(PagesTest, NotConnectedRedirectsToTheWelcomePage) {
  ASSERT_NO_FATAL_FAILURE(startAgent(false));
  auto r = get("/app/ask");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.Get("Location"), "/__desktop/#welcome");
  EXPECT_TRUE(fake.requestsBelow("/app/").empty());
}

TEST_F(PagesTest, MethodsAndTheServiceWorker) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  auto post = request("POST", "/app/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
  auto sw = get("/app/sw.js");
  EXPECT_EQ(sw.status, 404);
  EXPECT_EQ(sw.body, "404 page not found\n");
  EXPECT_EQ(sw.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(fake.requestsBelow("/app/").empty());
}

TEST_F(PagesTest, ShellPageGetsTheScriptAndLosesItsLengthAndValidators) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  std::string page = app["html"];
  auto r = get("/app/documents/42");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, withTag(page));
  EXPECT_EQ(r.body.size(), page.size() + 44);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(r.headers.Has("Content-Length"));
  EXPECT_FALSE(r.headers.Has("Etag"));
  EXPECT_FALSE(r.headers.Has("Last-Modified"));
  EXPECT_FALSE(r.headers.Has("X-Quillo-Offline"));
  // Every route shares the one stored shell page, kept as the server sent it.
  auto stored = cache().Read(ns(), "/app/");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, page);
  EXPECT_EQ(stored->meta.ContentType, "text/html; charset=utf-8");

  // A page without "</head>" gets the tag in front.
  setApp("<html><body>no head</body></html>", Json::object());
  EXPECT_EQ(get("/app/").body, std::string(kTag) + "<html><body>no head</body></html>");
}

TEST_F(PagesTest, OfflineTheStoredPagesAndAssetsAnswer) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  std::string page = app["html"];
  ASSERT_EQ(get("/app/").status, 200);
  ASSERT_TRUE(warmed(static_cast<int>(assets().size())));
  ASSERT_EQ(get("/app/favicon.ico").status, 200);  // any other file is kept as it passes

  fake.ctl("POST", "down");
  auto r = get("/app/documents/42");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, withTag(page));
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(r.headers.Has("X-Quillo-Offline"));
  for (const auto& name : assets()) {
    auto a = get("/app/assets/" + name);
    EXPECT_EQ(a.status, 200) << name;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "public, max-age=31536000, immutable") << name;
    EXPECT_FALSE(a.headers.Has("X-Quillo-Offline"));
    EXPECT_TRUE(a.complete);
  }
  auto icon = get("/app/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.headers.Get("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body, std::string("\x00\x00\x01\x00"
                                   "fake icon",
                                   13));
  EXPECT_FALSE(icon.headers.Has("Cache-Control"));  // not an asset: no lifetime of its own
  // What was never stored: 503, as plain text outside the route pages.
  auto none = get("/app/robots.txt");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "offline\n");
  EXPECT_EQ(none.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(PagesTest, OfflineWithNothingStoredTheOfflinePage) {
  fake.ctl("POST", "down");
  ASSERT_NO_FATAL_FAILURE(startAgent());
  auto r = get("/app/documents/42");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_THAT(r.body, HasSubstr("</html>"));
  auto icon = get("/app/favicon.ico");
  EXPECT_EQ(icon.status, 503);
  EXPECT_EQ(icon.body, "offline\n");
  // The offline page is the embedded one that "/__desktop/" serves too.
  EXPECT_EQ(get("/__desktop/offline.html").body, r.body);
}

TEST_F(PagesTest, AssetsComeFromTheStoreFirst) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_EQ(get("/app/").status, 200);
  ASSERT_TRUE(warmed(static_cast<int>(assets().size())));
  fake.ctl("POST", "requests/clear");
  for (const auto& name : assets()) {
    auto a = get("/app/assets/" + name);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  }
  EXPECT_TRUE(fake.requestsBelow("/app/assets/").empty());
  // The stored copy is what the server sent, with its content type.
  auto css = cache().Read(ns(), "/app/assets/" + assets()[3]);
  ASSERT_TRUE(css);
  EXPECT_EQ(css->meta.ContentType, "text/css");
}

TEST_F(PagesTest, ErrorsAreRelayedAndNotStored) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  auto missing = get("/app/assets/gone-abcdef12.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_FALSE(cache().Has(ns(), "/app/assets/gone-abcdef12.js"));

  // A server error with no stored page is relayed; with one, the stored page
  // answers instead.
  fake.ctl("POST", "rules",
           Json{{"path", "/app/"}, {"prefix", true}, {"status", 500}, {"times", 1}});
  EXPECT_EQ(get("/app/").status, 500);
  std::string page = app["html"];
  ASSERT_EQ(get("/app/").status, 200);
  fake.ctl("POST", "rules",
           Json{{"path", "/app/"}, {"prefix", true}, {"status", 502}, {"times", 1}});
  auto r = get("/app/ask");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, withTag(page));
}

TEST_F(PagesTest, ARouteAnsweredWithJSONKeepsTheStoredShellPage) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  std::string page = app["html"];
  ASSERT_EQ(get("/app/").status, 200);
  fake.ctl("POST", "rules", Json{{"path", "/app/settings"}, {"status", 200}, {"json", {{"a", 1}}}});
  auto r = get("/app/settings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\": 1}");  // relayed unchanged, no script tag
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // Offline the application still starts from the stored shell page.
  EXPECT_EQ(cache().Read(ns(), "/app/")->body, page);
  fake.ctl("POST", "down");
  EXPECT_EQ(get("/app/settings").body, withTag(page));
}

TEST_F(PagesTest, PagesThatCannotBeTakenWhole) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  // A page that breaks off: the offline page, nothing stored.
  fake.ctl("POST", "rules", Json{{"path", "/app/"}, {"cut", true}, {"times", 1}});
  auto cut = get("/app/");
  EXPECT_EQ(cut.status, 503);
  EXPECT_EQ(cut.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(cache().Has(ns(), "/app/"));

  // Over 4 MiB: relayed as it came, neither changed nor stored.
  std::string big =
      "<html><head></head><body>" + std::string((4 << 20) - 20, 'x') + "</body></html>";
  fake.ctl("POST", "rules",
           Json{{"path", "/app/big"},
                {"status", 200},
                {"body", big},
                {"content_type", "text/html; charset=utf-8"}});
  auto r = get("/app/big");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_FALSE(cache().Has(ns(), "/app/"));

  // Exactly 4 MiB is still a page.
  std::string full = big.substr(0, 4 << 20);
  fake.ctl(
      "POST", "rules",
      Json{{"path", "/app/full"}, {"status", 200}, {"body", full}, {"content_type", "text/html"}});
  auto f = get("/app/full");
  EXPECT_EQ(f.body.size(), full.size() + 44);
  EXPECT_TRUE(cache().Has(ns(), "/app/"));
}

// A file is kept up to the size the warm-up keeps; a longer one (a gzip that
// decodes to gigabytes, say) still reaches the window whole.
TEST_F(PagesTest, FilesPastTheAssetLimitAreRelayedButNotStored) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  for (std::size_t size : {kAssetLimit, kAssetLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string path = "/app/assets/big-" + std::to_string(size) + ".js";
    std::string body(size, 'x');
    fake.ctl(
        "POST", "rules",
        Json{{"path", path}, {"status", 200}, {"body", body}, {"content_type", "text/javascript"}});
    auto r = get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.body == body);
    EXPECT_EQ(cache().Has(ns(), path), size <= kAssetLimit);
  }
}

TEST_F(PagesTest, WarmUpFollowsNamesInsideScriptsAndStyles) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_EQ(get("/app/").status, 200);
  // The font is named only by the style sheet, the chunk only by the script.
  ASSERT_TRUE(warmed(static_cast<int>(assets().size())));
  for (const auto& name : assets()) {
    EXPECT_TRUE(cache().Has(ns(), "/app/assets/" + name)) << name;
  }
  auto reqs = fake.requestsBelow("/app/assets/");
  ASSERT_EQ(reqs.size(), assets().size());
  for (const auto& q : reqs) {
    // The agent's own request: its user agent alone, no cookie, no token.
    EXPECT_EQ(q["headers"].value("user-agent", ""), "QuilloDesktop/0.1.11 (linux)");
    EXPECT_FALSE(q["headers"].contains("cookie"));
    EXPECT_FALSE(q["headers"].contains("authorization"));
  }
}

TEST_F(PagesTest, WarmUpRunsOncePerPage) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  // A name the server does not have is skipped, not retried, and not stored;
  // the page still counts as warmed.
  setApp(
      "<head><script src=\"/app/assets/here-abcdef12.js\"></script>"
      "<script src=\"/app/assets/gone-abcdef12.js\"></script></head>",
      Json{{"here-abcdef12.js", {{"text", "1"}}}});
  ASSERT_EQ(get("/app/").status, 200);
  ASSERT_TRUE(warmed(1));
  EXPECT_EQ(fake.requestsBelow("/app/assets/gone-abcdef12.js").size(), 1u);
  ASSERT_EQ(get("/app/ask").status, 200);                      // the same page again
  ASSERT_EQ(get("/app/assets/here-abcdef12.js").status, 200);  // a later request, after any warm-up
  EXPECT_EQ(fake.requestsBelow("/app/assets/gone-abcdef12.js").size(), 1u);
}

TEST_F(PagesTest, AtMost400Names) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  std::string html = "<head>";
  Json files = Json::object();
  for (int i = 0; i < 500; ++i) {
    std::string n = "a" + std::to_string(i) + "-abcdef12.png";
    html += "<img src=\"/app/assets/" + n + "\">";
    files[n] = {{"text", "png"}, {"content_type", "image/png"}};
  }
  setApp(html + "</head>", files);
  ASSERT_EQ(get("/app/").status, 200);
  // 400 requests take a while on a busy machine: wait for them first, in
  // rounds shorter than the control connection's own time limit.
  bool all = false;
  for (int round = 0; round < 8 && !all; ++round) all = fake.wait("/app/assets/", 400, 15);
  ASSERT_TRUE(all);
  ASSERT_TRUE(warmed(400));
  auto reqs = fake.requestsBelow("/app/assets/");
  EXPECT_EQ(reqs.size(), 400u);
  EXPECT_TRUE(cache().Has(ns(), "/app/assets/a399-abcdef12.png"));
  EXPECT_FALSE(cache().Has(ns(), "/app/assets/a400-abcdef12.png"));
}

TEST_F(PagesTest, ATransportErrorEndsTheWarmUpUnfinished) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  setApp(
      "<head><script src=\"/app/assets/first-abcdef12.js\"></script>"
      "<script src=\"/app/assets/second-abcdef12.js\"></script></head>",
      Json{{"first-abcdef12.js", {{"text", "1"}}}, {"second-abcdef12.js", {{"text", "2"}}}});
  fake.ctl("POST", "rules",
           Json{{"path", "/app/assets/first-abcdef12.js"}, {"drop", true}, {"times", 1}});
  ASSERT_EQ(get("/app/").status, 200);
  ASSERT_TRUE(fake.wait("/app/assets/first-abcdef12.js", 1));
  // The warm-up stopped at the failure: the second asset was never asked for.
  // The failure marked the server unreachable; once an answer says otherwise,
  // loading the page again warms again (as soon as the first warm-up has let
  // go, which the loop waits for).
  for (int i = 0; i < 200 && fake.requestsBelow("/app/assets/second-abcdef12.js").empty(); ++i) {
    ASSERT_GT(request("POST", "/api/anything").status, 0);
    ASSERT_EQ(get("/app/").status, 200);
  }
  ASSERT_TRUE(warmed(2));
  EXPECT_EQ(fake.requestsBelow("/app/assets/first-abcdef12.js").size(), 2u);
  EXPECT_EQ(fake.requestsBelow("/app/assets/second-abcdef12.js").size(), 1u);
}

}  // namespace
}  // namespace quillo::agent
