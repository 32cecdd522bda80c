// Supervision of a real child process: a scripted stand-in for the agent
// (fake_agent.sh) on the shell's real child-process facility, with the rest of
// the platform fake (window, keychain, clock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <thread>

#include "core/app.h"
#include "platform/fake/fake_platform.h"
#include "platform/posix/processes.h"
#include "startup/startup.h"
#include "supervisor/supervisor.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quillo::shell {
namespace {

using platform::Level;
using platform::fake::FakePlatform;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// The real facility, but the agent program is the script.
class ScriptedProcesses final : public platform::Processes {
 public:
  Result<std::filesystem::path> sidecar(const std::string&) override { return QUILLO_FAKE_AGENT; }
  Result<platform::Spawned> spawn(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) override {
    return real_->spawn(program, args);
  }
  Result<platform::Output> output(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) override {
    return real_->output(program, args);
  }
  // How long a started agent may read none of its input (before the start).
  void input_limit(std::chrono::milliseconds limit) {
    real_ = std::make_unique<platform::posix::PosixProcesses>(limit);
  }

 private:
  std::unique_ptr<platform::posix::PosixProcesses> real_ =
      std::make_unique<platform::posix::PosixProcesses>();
};

class ScriptedAgentTest : public ::testing::Test {
 protected:
  ScriptedAgentTest() {
    fake.env.root = home.path();
    fake.processes_override = &processes;
    fake.credentials_fake.entries[{"io.quillo.desktop", "cache-key"}] = "AGE-SECRET-KEY-1TEST";
    std::filesystem::create_directories(agent_dir());
  }
  ~ScriptedAgentTest() override {
    stop_agent(app);
    if (supervisor.joinable()) supervisor.join();
  }

  std::filesystem::path agent_dir() {
    return std::filesystem::path(home.path()) / "data" / "agent";
  }
  void script(const std::string& text) {
    quillo::testing::writeFile((agent_dir() / "script").string(), text);
  }
  // Start-up, then the supervision (and the tasks it starts) on a thread of
  // its own, as on the real runtime.
  void start() {
    ASSERT_TRUE(assemble(app));
    ASSERT_TRUE(fake.run([this](platform::RunEvent e) { on_run_event(app, e); }));
    supervisor = std::thread([this] { fake.tasks_.run_all(); });
  }
  void wait_for_supervision() { supervisor.join(); }
  std::vector<std::string> stdin_lines() {
    std::vector<std::string> lines;
    std::string text = quillo::testing::readFile((agent_dir() / "stdin").string());
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    return lines;
  }
  // Waits (one look per scheduling round) until `ready` holds.
  template <typename F>
  void wait(F ready) {
    while (!ready()) std::this_thread::yield();
  }
  int runs() {
    std::string n = quillo::testing::readFile((agent_dir() / "runs").string());
    return n.empty() ? 0 : std::stoi(n);
  }
  std::vector<std::string> logged(Level level) {
    std::vector<std::string> lines;
    for (const auto& r : fake.log.records())
      if (r.level == level && r.target == kAgentTarget) lines.push_back(r.message);
    return lines;
  }
  std::vector<std::string> navigations() { return fake.fake_window("main")->navigations(); }

  quillo::testing::TempDir home;
  ScriptedProcesses processes;
  FakePlatform fake;
  App app{fake};
  std::thread supervisor;
};

TEST_F(ScriptedAgentTest, ExitsBeforeReadyAreRestartedThreeTimesThenTryAgain) {
  script(R"(echo "[agent] run $run failing" >&2; [ "$run" -le 3 ] && exit 3
echo 'QUILLO_AGENT_READY {"port":8123,"server":"https://docs.example"}'
relay)");
  start();
  wait_for_supervision();
  EXPECT_EQ(runs(), 3);
  EXPECT_THAT(logged(Level::Warn),
              ElementsAre("agent stopped (code Some(3))", "agent stopped (code Some(3))",
                          "agent stopped (code Some(3))"));
  EXPECT_THAT(logged(Level::Info), Contains("[agent] run 2 failing"));
  EXPECT_EQ(navigations().back(),
            "quillo://localhost/index.html#error=the%20agent%20keeps%20stopping");

  ASSERT_TRUE(fake.invoke("main", "retry_agent"));
  supervisor = std::thread([this] { fake.tasks_.run_all(); });
  wait([&] { return lock_agent_state(app)->port == 8123; });
  EXPECT_EQ(runs(), 4);
  EXPECT_EQ(agent_server(app), "https://docs.example");
  EXPECT_EQ(lock_agent_state(app)->starts.size(), 1u);
}

TEST_F(ScriptedAgentTest, ABadReadyLineLeavesTheAgentRunningAndHeardUntilTryAgain) {
  // After its bad line the first agent waits for a line and writes again.
  script(R"(if [ "$run" -eq 1 ]; then
  echo 'QUILLO_AGENT_READY {"port":70000}'
  IFS= read -r line; echo "[agent] read $line" >&2
else
  echo 'QUILLO_AGENT_READY {"port":8124}'
fi
relay)");
  start();
  const std::string error =
      "quillo://localhost/index.html#error=the%20agent%20sent%20a%20bad%20start%20line";
  wait([&] { return !navigations().empty() && navigations().back() == error; });
  int first = -1;
  {
    auto state = lock_agent_state(app);
    ASSERT_TRUE(state->child);
    first = state->child->pid();
  }
  send_to_agent(app, JsonMap{{"type", "update"}, {"update", JsonMap{{"state", "idle"}}}});
  auto heard = [&] {
    for (const auto& line : logged(Level::Info))
      if (line.starts_with("[agent] read {")) return true;
    return false;
  };
  wait(heard);
  EXPECT_EQ(::kill(first, 0), 0);  // still there, its output still read

  // Try again kills it; its exit is no failure, and the new agent is ready.
  retry_agent(app);
  wait([&] { return lock_agent_state(app)->port == 8124; });
  EXPECT_EQ(runs(), 2);
  EXPECT_THAT(logged(Level::Warn), ::testing::IsEmpty());
  EXPECT_EQ(lock_agent_state(app)->starts.size(), 1u);
}

TEST_F(ScriptedAgentTest,
       AnAgentThatStopsReadingIsKilledAsHungAndRestartedWithoutBlockingTheShell) {
  // The first agent never reads past its start line; the second relays.
  script(R"(echo 'QUILLO_AGENT_READY {"port":8123}'
[ "$run" -eq 1 ] && exec sleep 1000
relay)");
  // No wait for the agent to read is allowed: the first full pipe is a hang.
  processes.input_limit(std::chrono::milliseconds(0));
  start();
  wait([&] { return lock_agent_state(app)->port == 8123; });
  int first = lock_agent_state(app)->child->pid();
  // More than a pipe holds: queued, and the call returns at once, as does
  // every later taker of the lock (the window's hooks).
  send_to_agent(
      app, JsonMap{{"type", "update"}, {"update", JsonMap{{"notes", std::string(1 << 20, 'a')}}}});
  wait([&] {
    auto state = lock_agent_state(app);
    return runs() == 2 && state->port == 8123 && state->child && state->child->pid() != first;
  });
  EXPECT_THAT(logged(Level::Error),
              ElementsAre("agent: standard input: nothing read for 0 ms: killed as hung"));
  EXPECT_THAT(logged(Level::Warn), ElementsAre("agent stopped (code None)"));
  EXPECT_EQ(lock_agent_state(app)->starts.size(), 2u);
}

TEST_F(ScriptedAgentTest, AKillWhileQuittingIsNotCounted) {
  script(R"(echo 'QUILLO_AGENT_READY {"port":8123}'
relay)");
  start();
  wait([&] { return lock_agent_state(app)->port == 8123; });
  stop_agent(app);
  wait_for_supervision();
  EXPECT_EQ(runs(), 1);
  EXPECT_THAT(logged(Level::Warn), ::testing::IsEmpty());
  auto state = lock_agent_state(app);
  EXPECT_EQ(state->port, 0);
  EXPECT_FALSE(state->child);
  EXPECT_EQ(state->starts.size(), 1u);
}

TEST_F(ScriptedAgentTest, EventLinesAreActedOnAndAnsweredOnStandardInput) {
  script(R"(echo 'QUILLO_AGENT_READY {"port":8123,"server":"https://a.example"}'
echo 'QUILLO_AGENT_EVENT {"type":"server","server":"https://b.example"}'
echo 'QUILLO_AGENT_EVENT {"type":"reenter","to":"/app/documents/7?tab=text"}'
relay)");
  start();
  wait([&] { return stdin_lines().size() >= 3; });
  // The re-entry waits in a task of its own; the fake runtime runs it once
  // the supervision has ended.
  stop_agent(app);
  wait_for_supervision();
  auto lines = stdin_lines();
  // The start line, the update snapshot after the ready line, the secret.
  ASSERT_THAT(lines, SizeIs(3));
  auto start_line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(start_line["key"], "AGE-SECRET-KEY-1TEST");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["type"], "update");
  auto secret = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(secret["type"], "secret");
  EXPECT_EQ(agent_server(app), "https://b.example");
  EXPECT_THAT(navigations(), ElementsAre("http://127.0.0.1:8123/__desktop/enter?k=" +
                                             start_line["secret"].get<std::string>() + "&to=/app/",
                                         "http://127.0.0.1:8123/__desktop/enter?k=" +
                                             secret["secret"].get<std::string>() +
                                             "&to=/app/documents/7%3Ftab%3Dtext"));
}

TEST_F(ScriptedAgentTest, LinesFromManyThreadsReachTheAgentWhole) {
  script(R"(echo 'QUILLO_AGENT_READY {"port":8123}'
relay)");
  start();
  wait([&] { return lock_agent_state(app)->port == 8123; });
  // Lines longer than a pipe holds, from four threads at once.
  constexpr int kThreads = 4, kLines = 5;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i)
        send_to_agent(app, JsonMap{{"type", "update"},
                                   {"update", JsonMap{{"notes", std::string(150000, 'a' + t)},
                                                      {"state", "available"},
                                                      {"n", i}}}});
    });
  for (auto& w : writers) w.join();
  // Quitting, then the agent's standard input closed: it keeps all it got.
  {
    auto state = lock_agent_state(app);
    state->quitting = true;
    state->child.reset();
  }
  wait_for_supervision();
  auto lines = stdin_lines();
  // The start line, the update snapshot after the ready line, the writers' lines.
  ASSERT_THAT(lines, SizeIs(2 + kThreads * kLines));
  std::map<char, int> next;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto j = nlohmann::json::parse(lines[i]);  // throws on a torn line
    if (!j["update"].contains("n")) continue;  // the snapshot after the ready line
    std::string notes = j["update"]["notes"];
    ASSERT_EQ(notes, std::string(150000, notes[0]));
    EXPECT_EQ(j["update"]["n"], next[notes[0]]++);  // each thread's lines in its order
  }
}

}  // namespace
}  // namespace quillo::shell
