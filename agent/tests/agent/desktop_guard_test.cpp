// The desktop API behind the agent's guard: nothing changes but by a POST
// of the agent's own pages.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/desktop/desktop_api.h"
#include "agent_test_util.h"
#include "support/fake_server.h"

namespace quillo::agent {
namespace {

// Gives the agent a connected server, a known user and one stored entry, so that a request wrongly
// let through would leave a visible change.
class DesktopAPIGuardTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(cfg().update([](Config& c) {
      c.Server = "https://docs.example";
      c.Connected = true;
    }));
    auto id = AgentTestAccess::idents(*agent).learn(
        "https://docs.example", "", R"({"token":"tok-1","user_id":"u1","org_id":"o1"})");
    ASSERT_TRUE(id);
    user = *id;
    // The list is empty, but Has asks only whether the entry exists, so it serves as the mark that
    // "clear" removes.
    ASSERT_TRUE(store().PutJSON(user.ns(), "desktop:list", Json::array()));
  }

  // The session cookie comes with request(), so a refusal in these tests is not due to a missing
  // session. An empty body sets none at all.
  http::Request call(std::string_view method, std::string_view name, std::string body = "") {
    auto r = request(method, "/__desktop/api/" + std::string(name));
    if (!body.empty()) r.SetBody(std::make_unique<quillo::testing::StringReader>(std::move(body)));
    return r;
  }

  Ident user;
};

TEST_F(DesktopAPIGuardTest, NothingChangesButByAPostOfOurOwnPages) {
  struct Case {
    const char* name;
    std::string method, api, body, type, site;
    int status;
    std::string answer;
  };
  // The site is judged before the method: "clear" by GET answers 405 by itself but 403 when marked
  // cross-site. Another port of the same host counts as same-site, not same-origin, and is refused
  // too. A refused GET answers in JSON, the refused POST in plain text.
  const Case cases[] = {
      {"clear by GET", "GET", "clear", "", "", "", 405, "{\"error\":\"use POST\"}\n"},
      {"sync by GET", "GET", "sync", "", "", "", 405, "{\"error\":\"use POST\"}\n"},
      {"connect by GET with a body", "GET", "connect", R"({"server":"https://other.example"})",
       "application/json", "", 400, "{\"error\":\"bad request\"}\n"},
      {"prefs by GET with a body", "GET", "prefs", R"({"max_files_mb":9000})", "", "", 400,
       "{\"error\":\"bad request\"}\n"},
      {"status for another site", "GET", "status", "", "", "cross-site", 403,
       "{\"error\":\"forbidden\"}\n"},
      {"status for another port", "GET", "status", "", "", "same-site", 403,
       "{\"error\":\"forbidden\"}\n"},
      {"clear by a navigation from another site", "GET", "clear", "", "", "cross-site", 403,
       "{\"error\":\"forbidden\"}\n"},
      {"clear from another port", "POST", "clear", "{}", "application/json", "same-site", 403,
       "forbidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.api, c.body);
    // An empty type or site means that the header is not sent, not that it is sent empty.
    if (!c.type.empty()) r.headers.Add("Content-Type", c.type);
    if (!c.site.empty()) r.headers.Add("Sec-Fetch-Site", c.site);
    auto w = serve(r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer);
    // Checked after every case, since a refusal's status alone would not show that the handler
    // left things as they were.
    EXPECT_TRUE(store().Has(user.ns(), "desktop:list"));
    EXPECT_EQ(cfg().get().Server, "https://docs.example");
    // The default limit still holds, so the 9000 sent to "prefs" was not taken.
    EXPECT_EQ(cfg().get().MaxFilesMB, Config{}.MaxFilesMB);
  }
  // Our own page's POST does it.
  auto r = call("POST", "clear", "{}");
  r.headers.Add("Content-Type", "application/json");
  // Differs from the last refused case only in this header's value. It runs last because it
  // removes the entry the loop relies on.
  r.headers.Add("Sec-Fetch-Site", "same-origin");
  EXPECT_EQ(serve(r).status, 200);
  EXPECT_FALSE(store().Has(user.ns(), "desktop:list"));
}

}  // namespace
}  // namespace quillo::agent
