// The agent's requests to the server as the sync and the outbox make them:
// what counts against the server's reachability, and the limits on a server
// that stalls.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/services/upstream.h"
#include "support/fake_server.h"
#include "sync/sync_test_util.h"

namespace quillo::agent::testing {
namespace {

class UpstreamTest : public SyncFixture {
 protected:
  // One request of each kind the agent makes, at `at`, under `ctx`.
  using Call = std::function<Result<void>(Upstream&, const Context& ctx, const std::string& at)>;
  struct Case {
    const char* name;
    Call call;
  };

  std::vector<Case> cases() {
    return {
        {"get",
         [this](Upstream& up, const Context& ctx, const std::string& at) {
           return up.get(ctx, at, user.Token, "/api/me", {});
         }},
        {"forward",
         [](Upstream& up, const Context& ctx, const std::string& at) {
           http::Request r;
           r.method = "GET";
           r.path = r.rawPath = r.target = "/api/me";
           r.ctx = ctx;
           return up.forward(r, at, {});
         }},
        {"getPublic", [](Upstream& up, const Context& ctx,
                         const std::string& at) { return up.getPublic(ctx, at, "/app/", {}); }},
        {"post",
         [this](Upstream& up, const Context& ctx, const std::string& at) -> Result<void> {
           quillo::testing::StringReader body("x");
           auto r = up.post(ctx, at, user.Token, "/api/documents", "text/plain", body);
           if (!r) return Fail(r.error());
           return Ok();
         }},
    };
  }
};

// A request that its own caller cancelled says nothing about the server; one
// that found no server does.
TEST_F(UpstreamTest, OnlyARequestNobodyCancelledCountsAgainstTheServer) {
  const std::string nowhere = "http://127.0.0.1:1";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    world->net.ok();
    Context cancelled = Context::Background().WithCancel();
    cancelled.Cancel();
    EXPECT_FALSE(c.call(*world->upstream, cancelled, server));
    EXPECT_FALSE(c.call(*world->upstream, cancelled, nowhere));
    EXPECT_FALSE(world->net.offline());
    EXPECT_TRUE(world->net.snapshot().Online);

    EXPECT_FALSE(c.call(*world->upstream, Context::Background(), nowhere));
    EXPECT_TRUE(world->net.offline());
  }
}

// A server that stops sending in the middle of an answer, or never answers
// an upload, ends the request at the idle limit instead of holding it.
TEST_F(UpstreamTest, AStalledServerEndsTheRequestAtTheIdleLimit) {
  StallLimits limits;
  limits.idle = std::chrono::milliseconds(700);
  Upstream up(world->client, world->net, *world->ids, world->background, "0.1.11", limits);
  fake->post("documents", Json{{"id", "doc-stalled"}, {"size", 1 << 20}, {"seed", 3}});
  fake->rule({{"path", "/api/documents/doc-stalled/file"}, {"stall", true}});
  fake->rule({{"path", "/api/documents"}, {"method", "POST"}, {"hold", true}});
  fake->rule({{"path", "/api/me"}, {"hold", true}});

  auto file = up.get(Context::Background(), server, user.Token, "/api/documents/doc-stalled/file",
                     {nullptr, [](std::string_view) { return Ok(); }});
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().Text().find("nothing received or sent for 1 s"), std::string::npos)
      << file.error().Text();
  EXPECT_FALSE(up.fetch(Context::Background(), server, user.Token, "/api/me"));
  quillo::testing::StringReader body("x");
  EXPECT_FALSE(
      up.post(Context::Background(), server, user.Token, "/api/documents", "text/plain", body));
  fake->post("release");
}

}  // namespace
}  // namespace quillo::agent::testing
