/*
 * Feeds the agent lines as its shell would send them and checks the secret, the update snapshot
 * and the event lines that follow, then what Agent::New makes of a new, a used and a broken data
 * folder. Input goes in through FromShell; events come out in the recorder that the fixture passes
 * as Options::Shell. Each test gets a fixture of its own, so no state passes from one test to the
 * next.
 */
#include "agent/agent.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent_test_util.h"
#include "base/json.h"

namespace quillo::agent {
namespace {

using testing::AgentFixture;

// Parentheses matter: braces would make a string of two characters. It differs from kFirstSecret,
// so an accepted line shows.
const std::string kSecret32(32, 's');

class ShellLinesTest : public AgentFixture {
 protected:
  std::string currentSecret() { return entry().secret(); }
};

TEST_F(ShellLinesTest, SecretLines) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // the secret afterwards
  };
  const std::string first(kFirstSecret);
  // Member names match in any letter case, but the value "secret" only exactly. The number in
  // wrong_type has 32 digits, as many as kSecret32 has characters, so its type is what differs,
  // not its length.
  const Case cases[] = {
      {"too_short", R"({"type":"secret","secret":"x"})", first},
      {"type_is_exact", R"({"type":"Secret","secret":")" + kSecret32 + "\"}", first},
      {"not_json", "secret " + kSecret32, first},
      {"empty_line", "", first},
      {"wrong_type", R"({"type":"secret","secret":12345678901234567890123456789012})", first},
      {"array", "[1]", first},
      {"member_case_ignored", R"({"TYPE":"secret","SECRET":")" + kSecret32 + "\"}", kSecret32},
      {"last_duplicate_counts",
       R"({"type":"secret","secret":"short","secret":")" + kSecret32 + R"(","x":1})", kSecret32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one agent, so the secret is put back first; otherwise one accepted line
    // would decide the next case's result.
    entry().setSecret(first);
    agent->FromShell(c.line);
    EXPECT_EQ(currentSecret(), c.want);
  }
}

TEST_F(ShellLinesTest, UpdateSnapshotIsKeptAsSent) {
  EXPECT_EQ(shell().updateSnapshot(), "");
  agent->FromShell(R"({"type":"update","update":{"state":"idle","total":5,"notes":"a<b"}})");
  auto kept = ParseJSON(shell().updateSnapshot());
  ASSERT_TRUE(kept);
  // Compared as parsed values, so spacing and escapes don't count here; the next test compares the
  // exact text.
  EXPECT_EQ(*kept, Json::parse(R"({"state":"idle","total":5,"notes":"a<b"})"));

  agent->FromShell(R"({"type":"update","update":null})");
  EXPECT_EQ(shell().updateSnapshot(), "null");

  // A line that does not decode changes nothing.
  agent->FromShell(R"({"type":"update","update":)");
  EXPECT_EQ(shell().updateSnapshot(), "null");

  // A missing member clears the snapshot, whereas an explicit null is kept as the text "null".
  agent->FromShell(R"({"type":"update"})");
  EXPECT_EQ(shell().updateSnapshot(), "");
}

TEST_F(ShellLinesTest, UpdateSnapshotKeepsItsTextAndTheStatusServesIt) {
  // Numbers a parsed value would refuse or round, in the text the shell sent.
  agent->FromShell(R"({"type":"update", "update": { "state" : "idle", "n": 1e400,)"
                   R"( "big": 123456789012345678901234567890, "notes": "a<b" } })");
  const std::string kept =
      R"({"state":"idle","n":1e400,"big":123456789012345678901234567890,"notes":"a\u003cb"})";
  EXPECT_EQ(shell().updateSnapshot(), kept);

  auto req = request("GET", "/__desktop/api/status");
  auto w = serve(req);
  ASSERT_EQ(w.status, 200) << w.body;
  // The neighbouring members are part of the search, so the snapshot must stand in the answer
  // whole, with nothing added at either end.
  EXPECT_NE(w.body.find(R"(,"update":)" + kept + R"(,"outbox":)"), std::string::npos) << w.body;
  ASSERT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');

  // Not JSON: the line is ignored and the snapshot stays.
  agent->FromShell(R"({"type":"update","update":{"n":1e400,}})");
  EXPECT_EQ(shell().updateSnapshot(), kept);
  // Without a snapshot the status has no member for it.
  agent->FromShell(R"({"type":"update"})");
  auto again = request("GET", "/__desktop/api/status");
  auto w2 = serve(again);
  EXPECT_EQ(w2.body.find("\"update\""), std::string::npos) << w2.body;
}

TEST_F(ShellLinesTest, EventsAreWholeEscapedLines) {
  shell().toShell(JsonMap{{"type", "reenter"}, {"to", "/app/?a=1&b=<2>"}});
  auto lines = eventLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "QUILLO_AGENT_EVENT {\"to\":\"/app/?a=1\\u0026b=\\u003c2\\u003e\",\"type\":\"reenter\"}\n");
  // The prefix "QUILLO_AGENT_EVENT " is 19 characters with its blank; the rest, newline included,
  // must parse back to the unescaped path.
  auto back = ParseJSON(std::string_view(lines[0]).substr(19));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["to"], "/app/?a=1&b=<2>");
}

TEST_F(ShellLinesTest, ConcurrentEventsNeverInterleave) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        shell().toShell(JsonMap{{"type", "reenter"}, {"to", "/app/" + std::to_string(t)}});
      }
    });
  }
  for (auto& t : ts) t.join();
  // Read only after the joins, when all 8 * 50 = 400 events are written. The recorder keeps one
  // element per write, so an event written in two pieces would raise the count.
  auto lines = eventLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& l : lines) {
    ASSERT_TRUE(l.starts_with("QUILLO_AGENT_EVENT {") && l.ends_with("}\n")) << l;
    // The first newline must be the last character, so two events run together in one write fail
    // here.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
  }
}

TEST_F(ShellLinesTest, NoShellNoEvents) {
  Options o = opts();
  // The fixture's recorder stays in place but is no longer passed on, so anything found in it
  // would have come from elsewhere.
  o.Shell = nullptr;
  o.DataDir = dir.file("other");
  auto quiet = Agent::New(o);
  ASSERT_TRUE(quiet) << quiet.error().Text();
  AgentTestAccess::shell(**quiet).toShell(JsonMap{{"type", "update_check"}});
  EXPECT_TRUE(eventLines().empty());
}

TEST_F(AgentFixture, NewMakesAPrivateDataDirAndAFreshSession) {
  struct stat st {};
  ASSERT_EQ(::stat(opts().DataDir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_TRUE(std::filesystem::is_directory(opts().DataDir + "/cache"));
  EXPECT_EQ(entry().session().size(), 64u);
  EXPECT_EQ(entry().session().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(entry().secret(), kFirstSecret);
  EXPECT_EQ(agent->Server(), kDefaultServer);
  EXPECT_EQ(agent->origin(), origin());
  EXPECT_EQ(agent->home(), "/__desktop/#welcome");
  ASSERT_TRUE(cfg().update([](Config& c) { c.Connected = true; }));
  EXPECT_EQ(agent->home(), "/app/");

  // Another process of the agent on the same folder: same settings, new session.
  Options o = opts();
  // Read before the reset, since entry() goes through the agent; the options are copied for the
  // same reason, as opts() refers to the agent's own.
  std::string first = entry().session();
  agent.reset();
  auto again = Agent::New(o);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(AgentTestAccess::entry(**again).session(), first);
  // Connected was set through the first agent, so this path shows that the setting was read back
  // from the folder.
  EXPECT_EQ((*again)->home(), "/app/");
}

TEST_F(AgentFixture, NewFailsOnABadSettingsFile) {
  Options o = opts();
  o.DataDir = dir.file("bad");
  std::filesystem::create_directories(o.DataDir);
  std::FILE* f = std::fopen((o.DataDir + "/config.json").c_str(), "w");
  std::fputs("{", f);
  // Closing flushes the lone brace to disk, so New reads truncated JSON rather than an empty file.
  std::fclose(f);
  auto a = Agent::New(o);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Text().starts_with("config: ")) << a.error().Text();
}

}  // namespace
}  // namespace quillo::agent
