/*
 * Puts hand-built requests through the agent's handler and follows them along its path: checks of
 * host and origin, then the entry that trades a secret for the session cookie, then the cookie
 * check and the router. A page load without the cookie gets a placeholder, and the shell is sent
 * an event saying where to re-enter. Such events are throttled on the fixture's clock, so tests
 * move that clock between cases. The last part opens real sockets, to check which port is chosen
 * and saved and how serving ends when its context is cancelled.
 */
#include "agent/entry.h"
#include "agent/serve.h"
#include "http/answers.h"
#include "http/paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent_test_util.h"
#include "base/json.h"
#include "support/dial.h"
#include "support/files.h"

namespace quillo::agent {

using quillo::testing::readToClose;
namespace {

using namespace std::chrono_literals;
using testing::AgentFixture;
using testing::RecordingWriter;

// Plain text answers end in a line feed that the constants lack, so the bodies are compared with
// these instead.
const std::string kPlainAppOnly = std::string(kAppOnly) + "\n";
const std::string kPlainForbidden = std::string(kForbidden) + "\n";

// Percent-encodes everything but letters and digits, as a query value.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and a signed byte above 127 would
  // also give a bad index below. A slash, 0x2F, becomes %2F: 2 from the high half, F from the low.
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---- guard ----

class GuardTest : public AgentFixture {};

// The host is compared as a whole: a missing or different port, another name for the same machine,
// an empty value and a longer name that merely starts with the origin are all refused.
TEST_F(GuardTest, HostMustBeTheOriginExactly) {
  for (std::string host : {"localhost:41234", "127.0.0.1", "127.0.0.1:1", "evil.example",
                           "127.0.0.1:41234.evil.example", "", "[::1]:41234"}) {
    SCOPED_TRACE(host);
    auto r = request("GET", "/");
    r.host = host;
    auto w = serve(r);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, kPlainForbidden);
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    // Not our window: its connection is not kept for it.
    EXPECT_EQ(w.headers.Get("Connection"), "close");
  }
}

// A 302 stands for admitted here, since "/" redirects once the checks are passed. Scheme, name and
// port all have to match, and even a trailing slash makes the origin a different one.
TEST_F(GuardTest, OriginMustBeAbsentNullOrOurs) {
  struct Case {
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"", 302},
      {"null", 302},
      {"http://127.0.0.1:41234", 302},
      {"http://evil.example", 403},
      {"https://127.0.0.1:41234", 403},
      {"http://localhost:41234", 403},
      {"http://127.0.0.1:41234/", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = request("GET", "/");
    // Added even when empty, so the first case is a header without a value, which counts the same
    // as no header.
    r.headers.Add("Origin", c.origin);
    EXPECT_EQ(serve(r).status, c.status);
  }
  // "null" passes on to the cookie check, it does not replace it.
  auto r = request("GET", "/");
  // The fixture's requests carry the session cookie unless a test takes it off.
  r.headers.Del("Cookie");
  r.headers.Add("Origin", "null");
  auto w = serve(r);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, kPlainAppOnly);
}

// For methods that change something a "null" origin is refused, and so is a Sec-Fetch-Site of
// same-site or cross-site, even beside the right origin. With neither header present the request
// passes on its cookie.
TEST_F(GuardTest, UnsafeMethodsComeFromOurPagesOnly) {
  struct Case {
    std::string method, origin, site;
    int status;
  };
  const Case cases[] = {
      {"POST", "http://127.0.0.1:41234", "same-origin", 302},
      {"POST", "", "", 302},
      {"POST", "null", "", 403},
      {"POST", "null", "same-origin", 403},
      {"POST", "", "same-site", 403},
      {"POST", "http://127.0.0.1:41234", "cross-site", 403},
      {"PUT", "null", "", 403},
      {"DELETE", "", "same-site", 403},
      {"PATCH", "", "cross-site", 403},
      // Safe methods keep the rule for every request.
      {"GET", "null", "", 302},
      {"HEAD", "null", "", 302},
      {"GET", "", "none", 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin + " " + c.site);
    auto r = request(c.method, "/");
    // Left out when empty, so in this table an empty string means that the header is absent.
    if (!c.origin.empty()) r.headers.Add("Origin", c.origin);
    if (!c.site.empty()) r.headers.Add("Sec-Fetch-Site", c.site);
    auto w = serve(r);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(w.body, kPlainForbidden);
    }
  }
}

// The value has to match in full, so one cut short or one digit longer fails, and the name is
// case-sensitive. When the cookie is sent twice the first counts, even if the second is right.
TEST_F(GuardTest, CookieMustCarryThisSession) {
  const std::string s = entry().session();
  struct Case {
    const char* name;
    std::vector<std::string> cookies;  // one Cookie header each
    bool admitted;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"ours", {"quillo_desktop=" + s}, true},
      {"among_others", {"a=b; quillo_desktop=" + s + "; c=d"}, true},
      {"in_a_second_header", {"a=b", "quillo_desktop=" + s}, true},
      {"quoted", {"quillo_desktop=\"" + s + "\""}, true},
      {"first_of_two_counts",
       {"quillo_desktop=" + std::string(64, 'a') + "; quillo_desktop=" + s},
       false},
      {"earlier_run", {"quillo_desktop=" + std::string(64, 'a')}, false},
      {"prefix", {"quillo_desktop=" + s.substr(0, 63)}, false},
      {"longer", {"quillo_desktop=" + s + "0"}, false},
      {"other_name", {"quillo_desktop_x=" + s}, false},
      {"name_case", {"Quillo_Desktop=" + s}, false},
      {"empty", {"quillo_desktop="}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("GET", "/");
    r.headers.Del("Cookie");
    // Each entry becomes a header of its own, so the search for the cookie has to cover all of
    // them and not just the first.
    for (const auto& h : c.cookies) r.headers.Add("Cookie", h);
    // Only an admitted request marks its connection as the window's.
    bool trusted = false;
    // The callback is how the handler tells the connection that its request was admitted; a
    // refused request must not set it off.
    r.SetTrust([&] { trusted = true; });
    auto w = serve(r);
    EXPECT_EQ(trusted, c.admitted);
    // Only a refused request's connection is closed after the answer.
    EXPECT_EQ(w.headers.Get("Connection"), c.admitted ? "" : "close");
    if (c.admitted) {
      EXPECT_EQ(w.status, 302);
    } else {
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.body, kPlainAppOnly);
    }
  }
}

// ---- locked out ----

class LockedOutTest : public AgentFixture {
 protected:
  // A page load as a browser reports it for an address opened directly, but without the session
  // cookie, as in a window left over from an earlier run.
  http::Request navigation(std::string_view target) {
    auto r = request("GET", target);
    r.headers.Del("Cookie");
    r.headers.Add("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
    r.headers.Add("Sec-Fetch-Mode", "navigate");
    r.headers.Add("Sec-Fetch-Site", "none");
    return r;
  }
  // Collects the targets from all event lines so far, not just the new ones, so tests compare the
  // count before and after or look at the last.
  std::vector<std::string> reenters() {
    std::vector<std::string> to;
    for (const auto& l : eventLines()) {
      // Each line has 19 characters in front of its JSON, which are cut off here. A shorter line
      // would make substr throw.
      auto j = ParseJSON(std::string_view(l).substr(19));
      EXPECT_TRUE(j) << l;
      if (j && (*j)["type"] == "reenter") to.push_back((*j)["to"].get<std::string>());
    }
    return to;
  }
};

// Every case is refused with 403; only the body and the event differ. The placeholder needs a GET
// that accepts HTML and, where the browser sends fetch metadata, a navigation from our own origin
// or from none.
TEST_F(LockedOutTest, OnlyTopLevelNavigationsGetThePlaceholder) {
  struct Case {
    const char* name;
    std::string method, accept, mode, site;
    bool navigation;
  };
  const Case cases[] = {
      {"window_load", "GET", "text/html", "navigate", "none", true},
      {"same_origin_link", "GET", "text/html", "navigate", "same-origin", true},
      {"no_fetch_metadata", "GET", "text/html", "", "", true},
      {"script_fetch", "GET", "text/html", "cors", "same-origin", false},
      {"cross_site", "GET", "text/html", "navigate", "cross-site", false},
      {"same_site", "GET", "text/html", "navigate", "same-site", false},
      {"not_html", "GET", "application/json", "navigate", "none", false},
      {"post", "POST", "text/html", "navigate", "none", false},
      {"head", "HEAD", "text/html", "navigate", "none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(10s);  // each case outside the throttle of the one before
    auto r = request(c.method, "/app/");
    r.headers.Del("Cookie");
    if (!c.accept.empty()) r.headers.Add("Accept", c.accept);
    if (!c.mode.empty()) r.headers.Add("Sec-Fetch-Mode", c.mode);
    if (!c.site.empty()) r.headers.Add("Sec-Fetch-Site", c.site);
    std::size_t before = reenters().size();
    auto w = serve(r);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.headers.Get("Connection"), "close");
    if (c.navigation) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
      EXPECT_NE(w.body.find("<title>Quillo</title>"), std::string::npos);
      EXPECT_NE(w.body.find("Quillo\u2026"), std::string::npos);
      // The page has neither script nor link, so it cannot get back in by itself; that is left to
      // the shell, which learns of it through the event.
      EXPECT_EQ(w.body.find("<script"), std::string::npos);
      EXPECT_EQ(w.body.find("href"), std::string::npos);
      EXPECT_EQ(reenters().size(), before + 1);
    } else {
      EXPECT_EQ(w.body, kPlainAppOnly);
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reenters().size(), before);
    }
  }
}

TEST_F(LockedOutTest, AtMostOneReenterEveryThreeSeconds) {
  auto nav = [&] {
    auto r = navigation("/app/");
    EXPECT_EQ(serve(r).status, 403);
  };
  nav();
  clock.advance(1s);
  nav();
  EXPECT_EQ(reenters().size(), 1u);
  clock.advance(2s);  // exactly 3 s after the first: not more than 3 s
  nav();
  EXPECT_EQ(reenters().size(), 1u);
  clock.advance(1s);  // 4 s after the first
  // Sent again, because the interval runs from the last event and not from the last navigation:
  // the one at 3 s sent nothing, and would otherwise have held this one back.
  nav();
  EXPECT_EQ(reenters().size(), 2u);
}

TEST_F(LockedOutTest, ConcurrentNavigationsSendOneEvent) {
  constexpr int kThreads = 16;
  std::barrier sync(kThreads);
  std::vector<std::thread> ts;
  std::atomic<int> placeholders{0};
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      auto r = navigation("/app/");
      // The requests are built before this point, so that the threads meet in the handler itself,
      // where checking the time of the last event and setting it must be one step.
      sync.arrive_and_wait();
      RecordingWriter w;
      agent->Handler()(w, r);
      if (w.status == 403 && w.body.find("Quillo\u2026") != std::string::npos) ++placeholders;
    });
  }
  for (auto& t : ts) t.join();
  // Each window gets its placeholder, including those whose event was held back by the throttle.
  EXPECT_EQ(placeholders.load(), kThreads);
  EXPECT_EQ(reenters().size(), 1u);
}

// Addresses below "/app/" and "/__desktop/" are kept with query and escapes as they were sent. Any
// other leads to the start page, and "/app" or "/apps/x" do not count as below.
TEST_F(LockedOutTest, ReenterTarget) {
  struct Case {
    std::string target;
    std::string to;
  };
  const Case cases[] = {
      {"/app/docs/7?tab=text&q=a%20b", "/app/docs/7?tab=text&q=a%20b"},
      {"/__desktop/?x=1", "/__desktop/?x=1"},
      {"/app", "/__desktop/#welcome"},
      {"/", "/__desktop/#welcome"},
      {"/apps/x", "/__desktop/#welcome"},
      {"/settings", "/__desktop/#welcome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    clock.advance(10s);
    auto r = navigation(c.target);
    serve(r);
    ASSERT_FALSE(reenters().empty());
    EXPECT_EQ(reenters().back(), c.to);
  }
  // Once connected, the start page for unknown addresses changes from the welcome page to the app.
  ASSERT_TRUE(cfg().update([](Config& c) { c.Connected = true; }));
  clock.advance(10s);
  auto r = navigation("/other");
  serve(r);
  EXPECT_EQ(reenters().back(), "/app/");
}

// Re-entering at an API address would make the window call it. The path is therefore judged after
// cleaning: "/__desktop/x/../api/connect" counts as "/__desktop/api/connect" and gets the plain
// refusal without an event.
TEST_F(LockedOutTest, TheDesktopAPIIsNeverATarget) {
  for (std::string target :
       {"/__desktop/api/clear", "/__desktop/api/status?x=1", "/__desktop/api/", "/__desktop/api",
        "/__desktop//api/clear", "/__desktop/./api/clear", "/__desktop/x/../api/connect"}) {
    SCOPED_TRACE(target);
    clock.advance(10s);
    auto r = navigation(target);
    auto w = serve(r);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, kPlainAppOnly);
    EXPECT_TRUE(reenters().empty());
  }
  // The pages beside it still are.
  clock.advance(10s);
  auto r = navigation("/__desktop/apis");
  serve(r);
  EXPECT_EQ(reenters(), std::vector<std::string>{"/__desktop/apis"});
}

// ---- entry ----

class EnterTest : public AgentFixture {
 protected:
  // Asks for entry without a cookie, as a new window does. Leaving out `to` omits the parameter,
  // while an empty string sends "to=" with nothing behind it; the landing cases need both.
  http::Request enter(std::string_view k, std::optional<std::string_view> to = std::nullopt,
                      std::string_view method = "GET") {
    std::string target = "/__desktop/enter?k=" + queryEscape(k);
    if (to) target += "&to=" + queryEscape(*to);
    auto r = request(method, target);
    r.headers.Del("Cookie");
    return r;
  }
  std::string currentSecret() { return entry().secret(); }
};

TEST_F(EnterTest, SecretAdmitsOneEntry) {
  auto r = enter(kFirstSecret, "/__desktop/");
  auto w = serve(r);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/__desktop/");
  EXPECT_EQ(w.headers.Get("Set-Cookie"),
            "quillo_desktop=" + entry().session() + "; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_NE(w.body.find("<a href=\"/__desktop/\">Found</a>"), std::string::npos);
  // Spent secrets are replaced by an empty string, so the empty value has to be refused as a key,
  // which the end of this test checks.
  EXPECT_EQ(currentSecret(), "");

  auto again = enter(kFirstSecret, "/__desktop/");
  auto w2 = serve(again);
  EXPECT_EQ(w2.status, 403);
  EXPECT_EQ(w2.body, kPlainAppOnly);
  EXPECT_FALSE(w2.headers.Has("Set-Cookie"));

  // An empty k never matches the used (empty) secret.
  auto empty = enter("");
  EXPECT_EQ(serve(empty).status, 403);
}

// A wrong guess must not use up the secret, or any local program could lock the window out; the
// right one still admits at the end.
TEST_F(EnterTest, WrongSecretLeavesTheSecret) {
  for (std::string k : {"", "first-secreT", "first-secret-", "first", "x"}) {
    SCOPED_TRACE(k);
    auto r = enter(k);
    auto w = serve(r);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, kPlainAppOnly);
    EXPECT_EQ(w.headers.Get("Connection"), "close");
    EXPECT_EQ(currentSecret(), kFirstSecret);
  }
  auto missing = request("GET", "/__desktop/enter");
  missing.headers.Del("Cookie");
  EXPECT_EQ(serve(missing).status, 403);
  auto ok = enter(kFirstSecret);
  EXPECT_EQ(serve(ok).status, 302);
}

// Both requests carry the right secret. If the entry ran first, it would be spent on a request
// that is then refused.
TEST_F(EnterTest, GuardRunsBeforeTheEntry) {
  auto r = enter(kFirstSecret);
  r.host = "localhost:41234";
  EXPECT_EQ(serve(r).status, 403);
  r = enter(kFirstSecret);
  r.headers.Add("Origin", "http://evil.example");
  EXPECT_EQ(serve(r).status, 403);
  EXPECT_EQ(currentSecret(), kFirstSecret);
}

TEST_F(EnterTest, NewSecretFromTheShellReplacesTheOld) {
  const std::string next(64, 'b');
  agent->FromShell(R"({"type":"secret","secret":")" + next + "\"}");
  // The old secret was never used, yet it stops admitting as soon as the shell sends a new one.
  auto old = enter(kFirstSecret);
  EXPECT_EQ(serve(old).status, 403);
  auto r = enter(next);
  EXPECT_EQ(serve(r).status, 302);
  // A used secret is replaced the same way.
  const std::string third(64, 'c');
  agent->FromShell(R"({"type":"secret","secret":")" + third + "\"}");
  auto r3 = enter(third);
  EXPECT_EQ(serve(r3).status, 302);
}

TEST_F(EnterTest, RacingEntriesAdmitExactlyOne) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 8; ++round) {
    // A secret of its own for each round, so a late success from one cannot be counted in another.
    const std::string s = std::string(40, 'a') + std::to_string(round);
    entry().setSecret(s);
    std::barrier sync(kThreads);
    std::atomic<int> admitted{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([&] {
        auto r = enter(s);
        sync.arrive_and_wait();
        RecordingWriter w;
        agent->Handler()(w, r);
        if (w.status == 302) ++admitted;
      });
    }
    for (auto& t : ts) t.join();
    // Comparing and clearing the secret have to be one step: done apart, two threads could both
    // see it before either clears it, and two windows would get the session.
    ASSERT_EQ(admitted.load(), 1) << "round " << round;
  }
}

TEST_F(EnterTest, Landing) {
  struct Case {
    const char* name;
    std::optional<std::string> to;
    bool connected;
    std::string location;
  };
  // What cannot be used as a target falls back to the start page, "/app/" or the welcome page
  // depending on the connection. The rest is cleaned and escaped, with the query left alone:
  // "/app/a/../b/./c/?q=../x" becomes "/app/b/c/?q=../x".
  const Case cases[] = {
      {"missing", std::nullopt, false, "/__desktop/#welcome"},
      {"missing_connected", std::nullopt, true, "/app/"},
      {"empty", "", true, "/app/"},
      {"relative", "app/", true, "/app/"},
      {"two_slashes", "//evil.example/app/", true, "/app/"},
      {"enter_again", "/__desktop/enter?k=x", true, "/app/"},
      {"app_while_not_connected", "/app/docs/1", false, "/__desktop/#welcome"},
      {"app_connected", "/app/docs/1?tab=a&b=c", true, "/app/docs/1?tab=a&b=c"},
      {"fragment_kept", "/__desktop/#welcome", false, "/__desktop/#welcome"},
      {"dot_segments", "/app/a/../b/./c/?q=../x", true, "/app/b/c/?q=../x"},
      {"repeated_slashes", "/app//b///c", true, "/app/b/c"},
      {"dots_above_root", "/../../__desktop/", false, "/__desktop/"},
      {"non_ascii", "/app/שלום", true, "/app/%D7%A9%D7%9C%D7%95%D7%9D"},
      // Browsers read "/\" as "//" and drop tabs: neither may leave the origin.
      {"backslash", "/\\evil.example/", true, "/%5Cevil.example/"},
      {"dotted_backslash", "/app/../\\evil.example", true, "/%5Cevil.example"},
      {"tab", "/\t/evil.example", true, "/%09/evil.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cfg().update([&](Config& cf) { cf.Connected = c.connected; }));
    // Set again for each case, as the entry before has used it up.
    entry().setSecret("s");
    auto r = c.to ? enter("s", *c.to) : enter("s");
    auto w = serve(r);
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
  }
}

// Other methods can enter too and spend the secret in the same way; only the short page with the
// link is left out.
TEST_F(EnterTest, OnlyAGetGetsABody) {
  for (const char* method : {"HEAD", "POST"}) {
    SCOPED_TRACE(method);
    entry().setSecret("s");
    auto r = enter("s", "/__desktop/", method);
    auto w = serve(r);
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.body, "");
  }
}

// ---- router ----

class RouterTest : public AgentFixture {};

// Cleaning and the missing slash are settled in one redirect, so "/x/../app" goes straight to
// "/app/", and the query is carried along as sent. The root answers 302, not 301, because its
// target changes with the connection and a browser may store a permanent redirect.
TEST_F(RouterTest, RedirectsAndCatchAll) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"/__desktop", 301, "/__desktop/"},
      {"/__desktop/api?x=1", 301, "/__desktop/api/?x=1"},
      {"/api", 301, "/api/"},
      {"/app?next=%2F", 301, "/app/?next=%2F"},
      {"/app//docs", 301, "/app/docs"},
      {"/app/./x/../y/?q", 301, "/app/y/?q"},
      {"/a/..", 301, "/"},
      {"/x/../app", 301, "/app/"},
      {"/", 302, "/__desktop/#welcome"},
      {"/?x=1", 302, "/__desktop/#welcome"},
      {"/nothing", 404, ""},
      {"/apps", 404, ""},
      {"/favicon.ico", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = request("GET", c.target);
    auto w = serve(r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(w.body, std::string(kNotFound) + "\n");
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  ASSERT_TRUE(cfg().update([](Config& c) { c.Connected = true; }));
  auto r = request("GET", "/");
  EXPECT_EQ(serve(r).headers.Get("Location"), "/app/");
}

TEST_F(RouterTest, RedirectPathsAreEscaped) {
  auto r = request("GET", "/app//a%20b%22");
  // This is the decoded form of the target above. The redirect is built from a decoded path, so
  // the space and the quote must be escaped again before they go into a header.
  r.path = "/app//a b\"";
  auto w = serve(r);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers.Get("Location"), "/app/a%20b%22");
}

// ---- shared helpers ----

TEST(WriteJSONTest, AnswersCompactEscapedJSONWithALineFeed) {
  RecordingWriter w;
  http::writeJSON(w, 418, JsonMap{{"z", 1}, {"a", "<&>"}});
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body, "{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":1}\n");
}

TEST(RandomHexTest, LowerCaseDigitsOfFreshBytes) {
  // Two digits for each byte: 32 bytes give 64 characters, 24 give 48.
  std::string a = randomHex(32), b = randomHex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(randomHex(24).size(), 48u);
}

TEST(PathTest, Clean) {
  // A trailing slash is kept, but a final "." or ".." does not leave one behind. Going above the
  // root stays at the root, and names such as "..a" or "..." are ordinary ones.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/", "/a/"},
      {"//a//b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../..", "/"},
      {"/a/b/../", "/a/"},
      {"/..a/b", "/..a/b"},
      {"/a/.../", "/a/.../"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::cleanPath(in), want) << in;
}

TEST(QueryTest, FirstValueDecoded) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> want;
  };
  // A name without a value gives an empty string and a missing name gives nothing. Pairs with a
  // broken escape or a semicolon are skipped, so the next one of that name counts, and names are
  // decoded before they are compared.
  const Case cases[] = {
      {"k=abc&to=%2Fapp%2F", "to", "/app/"},
      {"k=1&k=2", "k", "1"},
      {"k=a+b", "k", "a b"},
      {"k", "k", ""},
      {"k=%zz&k=ok", "k", "ok"},
      {"k=1;x&k=2", "k", "2"},
      {"K=1", "k", std::nullopt},
      {"", "k", std::nullopt},
      {"%6B=x", "k", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::queryGet(c.query, c.name), c.want) << c.query;
}

// ---- listening ----

class ListenTest : public AgentFixture {
 protected:
  std::int64_t savedPort() { return cfg().get().Port; }
};

TEST_F(ListenTest, SavedPortIsTriedFirstAndKeptUpToDate) {
  // With 0 no port is asked for, so the saved one would be tried first; as none is saved yet, the
  // system picks one.
  auto first = agent->Listen(0);
  ASSERT_TRUE(first) << first.error().Text();
  int port = first->Port();
  EXPECT_EQ(agent->Port(), port);
  EXPECT_EQ(savedPort(), port);
  first->Close();

  // Free again: the next run gets the same origin.
  auto second = agent->Listen(0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Port(), port);

  // Taken now: any free port, which is saved instead.
  auto third = agent->Listen(0);
  ASSERT_TRUE(third);
  EXPECT_NE(third->Port(), port);
  EXPECT_EQ(savedPort(), third->Port());
  EXPECT_EQ(agent->origin(), "127.0.0.1:" + std::to_string(third->Port()));
}

TEST_F(ListenTest, GivenPortIsNeverSaved) {
  // Holds on to a port, so that asking for it must end in a different one. Neither that fallback
  // nor a port that was granted may be written to the settings.
  auto holder = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(holder);
  int taken = holder->Port();
  auto fallback = agent->Listen(taken);
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->Port(), taken);
  EXPECT_EQ(savedPort(), 0);

  int freePort = fallback->Port();
  fallback->Close();
  auto given = agent->Listen(freePort);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Port(), freePort);
  EXPECT_EQ(savedPort(), 0);

  // Numbers that cannot be ports do not stop the agent from starting: it listens somewhere else
  // and saves nothing.
  for (std::int64_t odd : {-1, 70000}) {
    auto l = agent->Listen(odd);
    ASSERT_TRUE(l) << odd;
    EXPECT_EQ(savedPort(), 0);
  }
}

// ---- serving and stopping ----

using quillo::testing::dial;

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // A send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection the server has closed would end the test process with a signal.
    ssize_t k = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (k <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(k));
  }
}

class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    // The flag is checked under the lock, so opening before anyone waits is not lost. After 20 s
    // the wait gives up and returns false, and the caller fails instead of hanging.
    return cv_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ServeTest, StopCancelsRunningRequests) {
  auto l = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  Context stop = Context::Background().WithCancel();
  Latch entered;
  std::atomic<bool> sawCancel{false};
  OutlivedServers outlived;
  // Serving blocks until the context is cancelled, so it needs a thread of its own while the test
  // plays the client.
  auto served = std::async(std::launch::async, [&] {
    return serveHTTP(
        stop, *l,
        [&](http::ResponseWriter& w, http::Request& r) {
          entered.open();
          r.ctx.Wait();  // a request waiting on the server
          sawCancel = r.ctx.Err().has_value();
          w.WriteHeader(503);
        },
        outlived);
  });
  Fd c = dial(l->Port());
  sendAll(c.get(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this the stop could come before the request has reached the handler, and there would
  // be nothing running to cancel.
  ASSERT_TRUE(entered.wait());
  stop.Cancel();
  auto r = served.get();
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(sawCancel.load());
}

TEST(ServeTest, StopGivesUpOnRequestsThatOverstayTheGrace) {
  auto l = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  Context stop = Context::Background().WithCancel();
  // The handler outlives serving (that is the point), so the latches it
  // touches are shared with it rather than living on this test's stack.
  auto entered = std::make_shared<Latch>();
  auto release = std::make_shared<Latch>();
  ServeOptions o;
  // Short, so that the stuck handler outlasts it at once; its own wait lasts up to 20 s.
  o.stopGrace = 50ms;
  OutlivedServers outlived;
  auto served = std::async(std::launch::async, [&] {
    return serveHTTP(
        stop, *l,
        [entered, release](http::ResponseWriter&, http::Request&) {
          entered->open();
          release->wait();  // ignores its context
        },
        outlived, o);
  });
  Fd c = dial(l->Port());
  sendAll(c.get(), "GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered->wait());
  stop.Cancel();
  // Serving has ended while the handler still runs.
  auto r = served.get();
  EXPECT_TRUE(r);
  // What could not be stopped in time is recorded here, so the caller can know that handlers may
  // still be using its objects.
  EXPECT_TRUE(outlived.any());
  release->open();
}

TEST(ServeTest, SlowHeadersAreCutOffAtTheLimit) {
  auto l = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  Context stop = Context::Background().WithCancel();
  ServeOptions o;
  o.headerTimeout = 300ms;
  std::atomic<int> handled{0};
  OutlivedServers outlived;
  auto served = std::async(std::launch::async, [&] {
    return serveHTTP(
        stop, *l, [&](http::ResponseWriter&, http::Request&) { ++handled; }, outlived, o);
  });
  Fd c = dial(l->Port());
  // One byte at a time, never finishing the headers: the client's pace, not a
  // wait for the server.
  std::atomic<bool> done{false};
  // The 33 bytes before the run of a's take about 660 ms at this pace, so data is still arriving
  // when the 300 ms are over. The limit therefore has to cover the headers as a whole and not
  // start again with each byte.
  std::thread trickle([&] {
    const std::string_view head =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (char ch : head) {
      if (done) return;
      if (::send(c.get(), &ch, 1, MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(readToClose(c.get()), "");  // closed without an answer
  // Tells the thread to stop and waits for it while the socket it writes to is still open.
  done = true;
  trickle.join();
  EXPECT_EQ(handled.load(), 0);
  stop.Cancel();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace quillo::agent
