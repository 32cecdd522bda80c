// The stop while a request of the window waits on the document server.
#include <fstream>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "support/fake_server.h"
#include "vault/vault.h"

namespace quillo::agent::testing {
namespace {

TEST(StopTest, SignalWhileARequestWaitsOnTheServer) {
  quillo::testing::FakeServerProcess fake;
  int fakePort = fake.port();
  ASSERT_NE(fakePort, 0) << "fake server did not start";
  auto rule = request(fakePort, "POST", "/__control/rules", {"Content-Type: application/json"},
                      R"({"path":"/api/slow","hold":true,"json":{"late":true}})");
  ASSERT_EQ(rule.status, 200) << rule.body;

  ScopedDir dir;
  std::filesystem::create_directories(dir.file("data"));
  std::ofstream(dir.file("data/config.json")) << EncodeJSON(
      Json{{"server", "http://127.0.0.1:" + std::to_string(fakePort)}, {"connected", true}});
  auto key = vault::Generate();
  ASSERT_TRUE(key);
  const std::string secret(64, 'c');
  AgentProcess agent({"--data-dir", dir.file("data")});
  agent.write(EncodeJSON(JsonMap{{"key", *key}, {"secret", secret}}) + "\n");
  int port = agent.readReady().value("port", 0);
  ASSERT_GT(port, 0);
  std::string session =
      sessionOf(request(port, "GET", "/__desktop/enter?k=" + secret + "&to=%2Fapp%2F"));
  ASSERT_FALSE(session.empty());

  Fd window = dial(port);
  ASSERT_TRUE(
      sendAll(window.get(), "GET /api/slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nCookie: quillo_desktop=" + session + "\r\n\r\n"));
  // The server holds the request it got; the stop begins while it waits.
  auto seen = request(fakePort, "GET", "/__control/wait?path=/api/slow&count=1&timeout=15");
  ASSERT_EQ(seen.status, 200) << seen.body;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.stderrText();
  // The window gets no answer at all: an empty one would look complete.
  Response got = readResponse(window.get());
  EXPECT_EQ(got.status, 0) << got.body;

  EXPECT_EQ(fake.stop(), 0);
}

}  // namespace
}  // namespace quillo::agent::testing
