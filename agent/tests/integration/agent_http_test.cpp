// The local server of the real agent against what a hostile page in any
// browser could send, the one-time entry, the re-entry round trip, and
// connections that hold on.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "vault/vault.h"

namespace quillo::agent::testing {
namespace {

// Both refusals are 403, so the body tells them apart: this one is for a wrong host or origin, the
// next for a request without a valid session or entry secret.
const std::string kForbidden = "forbidden\n";
const std::string kAppOnly = "This address is only for the Quillo app.\n";

// Each test runs its own agent with a fresh data directory, so a secret spent in one test does not
// affect another.
class AgentHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = vault::Generate();
    ASSERT_TRUE(k);
    key = *k;
    p = std::make_unique<AgentProcess>(std::vector<std::string>{"--data-dir", dir.file("data")});
    // The start line must go out before the ready line is awaited, because the agent reports ready
    // only after accepting it.
    p->write(EncodeJSON(JsonMap{{"key", key}, {"secret", secret}}) + "\n");
    port = p->readReady().value("port", 0);
    ASSERT_GT(port, 0);
    host = "127.0.0.1:" + std::to_string(port);
  }
  // The end of standard input stops the agent, which must then exit with 0. A test that has
  // already stopped it resets p to skip this.
  void TearDown() override {
    if (!p) return;
    p->closeStdin();
    EXPECT_EQ(p->wait(), 0) << p->stderrText();
  }

  // The target must arrive percent-encoded, as nothing is encoded here; the default stands for
  // /__desktop/.
  std::string enterTarget(std::string_view k, std::string_view to = "%2F__desktop%2F") {
    return "/__desktop/enter?k=" + std::string(k) + "&to=" + std::string(to);
  }
  // Enters with the first secret; the session cookie's value.
  std::string enter() {
    // This spends the secret, so a second call in the same test would be refused.
    auto r = request(port, "GET", enterTarget(secret));
    EXPECT_EQ(r.status, 302);
    return sessionOf(r);
  }
  // A secret line is applied by the line reader in its own time; the entry
  // answers 403 without using the secret until it has been.
  Response enterOnceApplied(std::string_view k) {
    Response r;
    // After 10000 tries the last refusal is returned, so the caller has to check the status.
    for (int i = 0; i < 10000 && r.status != 302; ++i) r = request(port, "GET", enterTarget(k));
    return r;
  }

  // Members are destroyed in reverse order, so the process object goes before the directory its
  // agent works in.
  ScopedDir dir;
  std::string key;
  std::string secret = std::string(64, 'e');
  std::unique_ptr<AgentProcess> p;
  int port = 0;
  std::string host;
};

TEST_F(AgentHTTPTest, GuardHoldsAgainstOtherSites) {
  // The cookie is valid, so the host and origin cases below are refused for their own header and
  // not for a missing session.
  std::string cookie = "Cookie: quillo_desktop=" + enter();
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // As long as a real session value, but wrong; the forged case covers a value of another length.
  const std::string stale = "Cookie: quillo_desktop=" + std::string(64, '0');
  // The host and origin are checked apart from the cookie: a good cookie does not help a wrong
  // host, and the right host under https is still another origin. A null origin passes that check,
  // as its body shows, and is then refused for want of a cookie.
  const Case cases[] = {
      {"ours", {cookie}, 302, ""},
      {"localhost_name", {"Host: localhost:" + std::to_string(port), cookie}, 403, kForbidden},
      {"dns_rebinding",
       {"Host: attacker.example:" + std::to_string(port), cookie},
       403,
       kForbidden},
      {"no_host", {"Host:", cookie}, 403, kForbidden},
      {"other_origin", {"Origin: http://attacker.example", cookie}, 403, kForbidden},
      {"origin_over_https", {"Origin: https://" + host, cookie}, 403, kForbidden},
      {"null_origin_needs_the_cookie_too", {"Origin: null", "Accept: */*"}, 403, kAppOnly},
      {"stale_cookie", {stale, "Accept: application/json"}, 403, kAppOnly},
      {"forged_cookie", {"Cookie: quillo_desktop=forged", "Sec-Fetch-Mode: cors"}, 403, kAppOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(port, "GET", "/", c.headers);
    EXPECT_EQ(r.status, c.status);
    // An empty body in the table means it is not compared, not that the answer must be empty.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(AgentHTTPTest, EntrySecretWorksOnceAndSetsAStrictCookie) {
  auto wrong = request(port, "GET", enterTarget(std::string(64, 'f')));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, kAppOnly);
  // The right secret under the wrong host name is refused without being spent; the entry that
  // follows still succeeds with it.
  auto other =
      request(port, "GET", enterTarget(secret), {"Host: localhost:" + std::to_string(port)});
  EXPECT_EQ(other.status, 403);

  auto r = request(port, "GET", enterTarget(secret, "%2Fapp%2Fdocs%3Fa%3D1"));
  ASSERT_EQ(r.status, 302);
  std::string sc = r.header("set-cookie");
  EXPECT_TRUE(sc.starts_with("quillo_desktop=")) << sc;
  for (const char* attr : {"; Path=/", "; HttpOnly", "; SameSite=Lax"}) {
    EXPECT_NE(sc.find(attr), std::string::npos) << sc;
  }
  // The agent is reached over plain http, so the cookie is not marked Secure. Without Domain it
  // stays with this host, and without Expires it lasts for the browser session.
  EXPECT_EQ(sc.find("Secure"), std::string::npos);
  EXPECT_EQ(sc.find("Domain"), std::string::npos);
  EXPECT_EQ(sc.find("Expires"), std::string::npos);
  // Not connected yet: the web application is not where it lands.
  EXPECT_EQ(r.header("location"), "/__desktop/#welcome");

  // A spent secret gets the same answer as a wrong one.
  auto reused = request(port, "GET", enterTarget(secret));
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(reused.body, kAppOnly);
}

TEST_F(AgentHTTPTest, ConcurrentEntriesWithOneSecretAdmitOne) {
  constexpr int kClients = 12;
  std::string req = "GET " + enterTarget(secret) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::vector<Fd> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(dial(port));
    // Everything but the last line feed is sent, so each request stays incomplete and no entry can
    // be decided yet.
    ASSERT_TRUE(sendAll(conns.back().get(), req.substr(0, req.size() - 1)));
  }
  // The final bytes go out together, so the entries race in the agent.
  for (auto& c : conns) ASSERT_TRUE(sendAll(c.get(), "\n"));
  int admitted = 0, refused = 0;
  for (auto& c : conns) {
    int s = readResponse(c.get()).status;
    // A status other than these two is counted in neither sum, so the checks below would fail: 1
    // and 11 must add up to all 12 clients.
    admitted += s == 302;
    refused += s == 403;
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(refused, kClients - 1);
}

TEST_F(AgentHTTPTest, ReentryRoundTripAndNoSecretInAnyLog) {
  std::string first = enter();
  ASSERT_EQ(first.size(), 64u);

  // The window comes back with a cookie the agent does not know (an earlier
  // run's), many times and from scripts too.
  const std::vector<std::string> nav = {"Cookie: quillo_desktop=" + std::string(64, '1'),
                                        "Accept: text/html,*/*", "Sec-Fetch-Mode: navigate",
                                        "Sec-Fetch-Site: none"};
  // Only the navigations may raise an event. The script request asks for text/html too, but its
  // cors mode marks it as no navigation, so it just gets the plain refusal.
  for (int i = 0; i < 25; ++i) {
    auto r = request(port, "GET", "/app/docs/9?tab=text&x=%3C", nav);
    ASSERT_EQ(r.status, 403);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("Quillo\u2026"), std::string::npos);
    auto sub =
        request(port, "GET", "/api/documents", {"Accept: text/html", "Sec-Fetch-Mode: cors"});
    EXPECT_EQ(sub.body, kAppOnly);
  }

  // The shell's answer: a new secret, then a new entry.
  const std::string next = std::string(60, 'a') + "beef";
  p->write("{\"type\":\"secret\",\"secret\":\"" + next + "\"}\n");
  auto again = enterOnceApplied(next);
  ASSERT_EQ(again.status, 302);
  std::string session = sessionOf(again);
  EXPECT_EQ(session, first);  // one session per process
  EXPECT_EQ(request(port, "GET", "/", {"Cookie: quillo_desktop=" + session}).status, 302);

  // Closing the input ends the agent, which lets the reading of its output come to an end; the log
  // is taken after the exit so that it is complete.
  p->closeStdin();
  auto events = p->readLinesToEnd();
  ASSERT_EQ(p->wait(), 0);
  std::string log = p->stderrText();
  // Without this, TearDown would close and wait for the same process again.
  p.reset();

  // Must be a fatal check, because events[0] is read below.
  ASSERT_EQ(events.size(), 1u) << "one reenter for 25 navigations within 3 s";
  EXPECT_EQ(
      events[0],
      "QUILLO_AGENT_EVENT {\"to\":\"/app/docs/9?tab=text\\u0026x=%3C\",\"type\":\"reenter\"}");
  for (const auto& secretText : {key, secret, next, session}) {
    EXPECT_EQ(log.find(secretText), std::string::npos) << "a secret in the log:\n" << log;
    EXPECT_EQ(events[0].find(secretText), std::string::npos);
  }
}

TEST_F(AgentHTTPTest, OversizedHeadersGetAnErrorAnswer) {
  Fd c = dial(port);
  // 1100 << 10 is 1,126,400 bytes, a little over 1 MiB in a single header.
  std::string big =
      "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " + std::string(1100 << 10, 'a') + "\r\n\r\n";
  // The result is ignored on purpose: the agent may answer and close before it has taken all the
  // bytes, which makes the send fail.
  sendAll(c.get(), big);
  auto r = readResponse(c.get());
  EXPECT_GE(r.status, 400);
  EXPECT_LT(r.status, 500);
  // Entering afterwards shows that the agent still serves others.
  std::string cookie = "Cookie: quillo_desktop=" + enter();
  EXPECT_EQ(request(port, "GET", "/", {cookie}).status, 302);
}

TEST_F(AgentHTTPTest, HeldConnectionsDoNotBlockOthers) {
  std::string cookie = "Cookie: quillo_desktop=" + enter();
  std::vector<Fd> idle, slow;
  // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is needed.
  std::string once = "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + cookie + "\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    idle.push_back(dial(port));
    ASSERT_TRUE(sendAll(idle.back().get(), once));
    ASSERT_EQ(readResponse(idle.back().get()).status, 302);  // kept alive, then idle
  }
  for (int i = 0; i < 50; ++i) {
    slow.push_back(dial(port));
    // The header is left unfinished, so the agent keeps waiting for the rest on these 50
    // connections while the 200 idle ones stay open.
    ASSERT_TRUE(sendAll(slow.back().get(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: "));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(request(port, "GET", "/", {cookie}).status, 302);
  // An idle connection still serves its next request.
  ASSERT_TRUE(sendAll(idle.front().get(), once));
  // The first connection opened has been idle the longest, through all the others and the 20
  // requests above.
  EXPECT_EQ(readResponse(idle.front().get()).status, 302);
}

}  // namespace
}  // namespace quillo::agent::testing
