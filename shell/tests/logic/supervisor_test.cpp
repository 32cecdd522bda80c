// The agent's supervision against the fake platform: each agent the shell
// starts plays a script of output lines and an exit; the keychain, the data
// folder and time are the test's.
#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/app.h"
#include "platform/fake/fake_platform.h"
#include "startup/startup.h"
#include "supervisor/supervisor.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quillo::shell {
namespace {

using platform::ChildEvent;
using platform::CredentialError;
using platform::Level;
using platform::fake::FakeChildRecord;
using platform::fake::FakePlatform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Drives the supervision of the agent process from its key and start line to restarts, re-entries
// and the exit. A case first sets the hooks of the fake platform, then assembles and runs the
// shell, and only then runs the task queue, where supervision starts the agent and reads its
// events. Results are read from the agent state, the window's navigations, the log and what was
// written to the child. When an event stream stays open, the queue blocks, so such cases run it on
// a second thread and must close the stream before joining.
constexpr char kKey[] =
    "AGE-SECRET-KEY-1QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";

ChildEvent out(std::string text) { return {ChildEvent::Kind::Stdout, std::move(text), {}}; }
ChildEvent err(std::string text) { return {ChildEvent::Kind::Stderr, std::move(text), {}}; }
// A code of nullopt stands for an exit without a code, as after a kill; the log shows it as "code
// None", and a code of 1 as "code Some(1)".
ChildEvent exited(std::optional<int> code) { return {ChildEvent::Kind::Terminated, {}, code}; }
// The text after the marker is passed on as it is, so the cases can also build lines with broken
// JSON.
std::string ready(std::string json) { return "QUILLO_AGENT_READY " + json; }
std::string event(std::string json) { return "QUILLO_AGENT_EVENT " + json; }

// What one started agent does: its lines and exit, and how long it runs
// (the fake clock moves on by that much when it starts).
struct Script {
  std::vector<ChildEvent> events;
  // With 10 here, an agent started at 0 s has its exit handled at 10 s, without any real waiting.
  std::chrono::seconds runs{0};
};

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() { prepare(fake); }

  // A shell of a case's own, on a platform prepared as the test's.
  struct CaseShell {
    // Declared before a, so that it is built first and outlives the App that works on it. Cases
    // unpack the two as p and a in this order.
    FakePlatform p;
    App a{p};
  };
  std::unique_ptr<CaseShell> case_shell() {
    auto shell = std::make_unique<CaseShell>();
    prepare(shell->p);
    return shell;
  }

  // The agents the shell starts play these scripts in turn; a script without
  // an exit leaves its event stream at its end. Later starts find no script.
  void agents(std::vector<Script> scripts) {
    scripts_ = std::move(scripts);
    // Runs in place of a real process start. The events are queued before the start returns, so
    // supervision finds the whole script waiting and the cases need no second thread.
    fake.processes_fake.on_spawn = [this](FakeChildRecord& child) -> Result<void> {
      // Counts starts over the whole case, retries included, so the nth start gets the nth script
      // and a retry goes on where the restarts ended.
      std::size_t n = spawned_++;
      if (n < scripts_.size()) {
        // Must come before supervision reads the exit: the age of a start is judged on this clock,
        // and the exit has to be seen at its later time.
        fake.clock_.advance(scripts_[n].runs);
        for (auto& e : scripts_[n].events) child.events->push(e);
      }
      // Ends the stream even when there was no script. Without it the reader would wait for
      // another event and run_all would not return.
      child.events->close();
      return Ok();
    };
  }

  // Start-up to Ready (the first start is recorded), then every task.
  void start_and_run() {
    auto built = assemble(app);
    ASSERT_TRUE(built) << built.error().Text();
    auto status = fake.run([this](platform::RunEvent e) { on_run_event(app, e); });
    ASSERT_TRUE(status) << status.error().Text();
    // Restarts are covered by this one call too: the cases with several exits find their later
    // agents already started when it returns.
    run_tasks();
  }
  void run_tasks() { fake.tasks_.run_all(); }
  // The same on a platform of a case's own.
  static void start_and_run_on(FakePlatform& p, App& a) {
    // A failed ASSERT leaves this helper but not the case that called it, which goes on with its
    // own checks.
    ASSERT_TRUE(assemble(a));
    ASSERT_TRUE(p.run([&](platform::RunEvent e) { on_run_event(a, e); }));
    p.tasks_.run_all();
  }

  // Needs the main window, so it can be called from Ready until the exit, which makes the platform
  // forget the window.
  std::vector<std::string> navigations() { return fake.fake_window("main")->navigations(); }
  std::vector<std::string> logged(Level level) {
    std::vector<std::string> lines;
    for (const auto& r : fake.log.records())
      if (r.level == level && r.target == kAgentTarget) lines.push_back(r.message);
    return lines;
  }
  std::string error_page(std::string_view message) {
    // Uses the shell's own percent_encode, so a mistake there would show on both sides of a
    // comparison; one case therefore also spells the address out.
    return "quillo://localhost/index.html#error=" + percent_encode(message);
  }
  // The secret of the start line the nth agent got.
  std::string start_secret(std::size_t n = 0) {
    auto line = fake.processes_fake.children().at(n)->written;
    // The update and secret messages follow on the same input, so only the text up to the first
    // line break is parsed. at(n) throws when fewer than n + 1 agents were started.
    auto j = nlohmann::json::parse(line.substr(0, line.find('\n')));
    return j.at("secret").get<std::string>();
  }

  // Declared before the platform and the App, so the constructor can already use its path and the
  // folder outlives both.
  quillo::testing::TempDir home;
  FakePlatform fake;
  App app{fake};

 private:
  // The test's home folder, and the key in the keychain.
  void prepare(FakePlatform& p) {
    // Cases change these defaults afterwards, for example by clearing the entries to force a key
    // run, so this has to run before their own set-up.
    p.env.root = home.path();
    p.credentials_fake.entries[{"io.quillo.desktop", "cache-key"}] = kKey;
  }

  std::vector<Script> scripts_;
  std::size_t spawned_ = 0;
};

TEST_F(SupervisorTest, StartsTheAgentWithItsFolderAndTheStartLineThenHandsTheWindowOver) {
  agents({{{err("[agent] 2026/01/01 10:00:00 starting  \r "), out(ready(R"({"port":8123})"))}}});
  start_and_run();

  auto children = fake.processes_fake.children();
  ASSERT_EQ(children.size(), 1u);
  // The program is the one the fake platform gives out as the sidecar, and the folder lies under
  // the home folder set in prepare. Supervision has to create that folder itself, as nothing in
  // this case does.
  EXPECT_EQ(children[0]->program, "/fake/bin/quillo-agent");
  auto folder = std::filesystem::path(home.path()) / "data" / "agent";
  EXPECT_THAT(children[0]->args, ElementsAre("--data-dir", folder.string()));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The key from the keychain, unchecked, and a fresh secret: one line, sorted.
  std::string secret = start_secret();
  EXPECT_THAT(secret, MatchesRegex("[0-9a-f]{64}"));
  // The ready line brings the update snapshot after it.
  EXPECT_EQ(children[0]->written,
            std::string(R"({"key":")") + kKey + R"(","secret":")" + secret + "\"}\n" +
                R"({"type":"update","update":{"current":"0.1.11","downloaded":0,"state":"idle"}})"
                "\n");
  EXPECT_THAT(fake.processes_fake.outputs(), IsEmpty());  // no key run

  // The stream ended after the ready line without an exit: the run ended and
  // left the record as the ready line made it.
  auto state = lock_agent_state(app);
  // The port is still 8123 because only an exit event sets it back; the end of the stream alone
  // does not.
  EXPECT_EQ(state->port, 8123);
  EXPECT_FALSE(state->server);
  EXPECT_TRUE(state->child);
}

TEST_F(SupervisorTest, ReadyLinesThatAreAcceptedSetThePortAndServerAndEnter) {
  struct Case {
    std::string line;
    std::uint16_t port;
    std::optional<std::string> server;
  };
  // Ports 0 and 65535 are the two ends of the accepted range. An empty server is kept as an empty
  // string and differs from none, while null, a number or a missing field all mean none. Blanks
  // and a carriage return around the line, and an unknown field such as version, do no harm.
  std::vector<Case> cases = {
      {ready(R"({"port":8123})"), 8123, std::nullopt},
      {"  " + ready(R"( {"server":"https://docs.example","port":8123,"version":"0.1.11"} )") +
           " \r",
       8123, "https://docs.example"},
      {ready(R"({"port":0,"server":""})"), 0, ""},
      {ready(R"({"port":65535,"server":null})"), 65535, std::nullopt},
      {ready(R"({"port":8123,"server":7})"), 8123, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto shell = case_shell();
    auto& [p, a] = *shell;
    // Keep the agent "running" after its ready line: no exit, no end yet.
    std::shared_ptr<platform::fake::FakeChildEvents> events;
    // Replaces the start hook for this shell. The stream is handed out to the case and left open,
    // so the state after the ready line can be looked at while the agent still counts as running.
    p.processes_fake.on_spawn = [&](FakeChildRecord& child) -> Result<void> {
      child.events->push(out(c.line));
      events = child.events;
      return Ok();
    };
    ASSERT_TRUE(assemble(a));
    ASSERT_TRUE(p.run([&](platform::RunEvent e) { on_run_event(a, e); }));
    // A server reported earlier is forgotten when the ready line has none.
    lock_agent_state(a)->server = "https://old.example";
    // run_all blocks on the open stream, so it gets its own thread while this one waits for the
    // window to move.
    std::thread reader([&] { p.tasks_.run_all(); });
    // The record's lock is let go before the window is looked at: looking runs
    // what the supervision posted to the main thread, which takes it too.
    auto entered = [&] {
      // For the case with port 0 this test passes from the start, as 0 is also the port before any
      // ready line. The navigation below is then what shows that the line was handled.
      if (lock_agent_state(a)->port != c.port) return false;
      return !p.fake_window("main")->navigations().empty();
    };
    while (!entered()) std::this_thread::yield();
    {
      // Held in a block of its own, so that the lock is free again before the stream is closed and
      // the reader is joined; the reader may need it to finish.
      auto state = lock_agent_state(a);
      EXPECT_EQ(state->server, c.server);
      EXPECT_TRUE(state->child);
    }
    // Closing comes before joining: the reader waits for the next event and returns only when the
    // stream has ended.
    events->close();
    reader.join();
    auto line = p.processes_fake.children().at(0)->written;
    auto secret =
        nlohmann::json::parse(line.substr(0, line.find('\n'))).at("secret").get<std::string>();
    // The secret in the address is the one from the start line, which is how the agent can
    // recognise the window. Exactly one navigation is expected.
    EXPECT_THAT(p.fake_window("main")->navigations(),
                ElementsAre("http://127.0.0.1:" + std::to_string(c.port) +
                            "/__desktop/enter?k=" + secret + "&to=/app/"));
    bool logged_ready = false;
    for (const auto& r : p.log.records())
      logged_ready |= r.message == "agent ready on 127.0.0.1:" + std::to_string(c.port);
    EXPECT_TRUE(logged_ready);
  }
}

TEST_F(SupervisorTest, ABadReadyLineEndsSupervisionAndLeavesTheAgentRunning) {
  // 70000 and -1 lie outside the range of a port, "8123" is text and 8123.0 is not an integer. The
  // others lack the port, are no JSON, have text after the object or are an array instead of an
  // object.
  for (std::string json :
       {R"({"port":70000})", R"({"port":-1})", R"({"port":"8123"})", R"({"port":8123.0})",
        R"({"server":"https://x.example"})", "not json", R"({"port":8123} trailing)", "[8123]"}) {
    SCOPED_TRACE(json);
    auto shell = case_shell();
    auto& [p, a] = *shell;
    // What follows is still read, so the agent can go on writing, but only
    // standard error is logged: nothing is acted on.
    p.processes_fake.on_spawn = [&](FakeChildRecord& child) -> Result<void> {
      // The bad line comes first, and a good ready line and a reenter event follow. Had either
      // been acted on, there would be a second navigation or a port other than 0 below.
      child.events->push(out(ready(json)));
      child.events->push(out(ready(R"({"port":8123})")));
      child.events->push(out(event(R"({"type":"reenter"})")));
      child.events->push(err("[agent] still here"));
      child.events->close();
      return Ok();
    };
    ASSERT_TRUE(assemble(a));
    ASSERT_TRUE(p.run([&](platform::RunEvent e) { on_run_event(a, e); }));
    p.tasks_.run_all();
    EXPECT_THAT(p.fake_window("main")->navigations(),
                ElementsAre(error_page("the agent sent a bad start line")));
    auto child = p.processes_fake.children().at(0);
    // Neither killed nor dropped: the handle stays in the agent state, so that a later retry or
    // the exit can still kill this agent.
    EXPECT_FALSE(child->killed);
    EXPECT_FALSE(child->dropped);
    EXPECT_EQ(child->written.find("secret\"}"),
              child->written.rfind("secret\"}"));  // start line only
    bool logged = false;
    for (const auto& r : p.log.records()) logged |= r.message == "[agent] still here";
    EXPECT_TRUE(logged);
    auto state = lock_agent_state(a);
    EXPECT_TRUE(state->child);
    EXPECT_EQ(state->port, 0);
  }
}

TEST_F(SupervisorTest, LinesWithoutAMarkerAndBareMarkersAreIgnored) {
  // The marker needs a payload and its exact case, and bytes that are not UTF-8 must not stop the
  // reading. The single navigation to port 8123 shows that only the last line counted; the
  // lower-case line would have led to port 1.
  agents({{{out("QUILLO_AGENT_READY"), out("QUILLO_AGENT_READY   "), out("QUILLO_AGENT_EVENT"),
            out("hello"), out(""), out("\xff\xfe"), out("quillo_agent_ready {\"port\":1}"),
            out(ready(R"({"port":8123})"))}}});
  start_and_run();
  EXPECT_THAT(
      navigations(),
      ElementsAre("http://127.0.0.1:8123/__desktop/enter?k=" + start_secret() + "&to=/app/"));
}

TEST_F(SupervisorTest, StandardErrorIsLoggedLineByLineWithoutTrailingBlanks) {
  // Blanks at the front are kept and those at the end go, the carriage return included. The byte
  // 0xff is no UTF-8 and is logged as the replacement character. An exit with code 0 is followed
  // by a restart like any other, hence the second script.
  agents({{{err("  [agent] listening \r  "), err("bad \xff byte"), exited(0)}},
          {{}}});  // the restart's stream just ends
  start_and_run();
  auto info = logged(Level::Info);
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[0], "  [agent] listening");
  EXPECT_EQ(info[1], "bad \uFFFD byte");
}

TEST_F(SupervisorTest, AKeyIsMadeWhenTheKeychainHasNone) {
  fake.credentials_fake.entries.clear();
  fake.processes_fake.on_output = [](const std::filesystem::path&,
                                     const std::vector<std::string>&) -> Result<platform::Output> {
    // The key is taken from standard output with the blanks and line breaks around it removed; the
    // text on standard error must not get into it.
    return platform::Output{0, std::string("\n  ") + kKey + "  \n\n", "[agent] made\n"};
  };
  agents({{{}}});
  start_and_run();
  // One run with this single argument. The same key then has to turn up in the keychain and in the
  // start line, so the next start can read it back instead of making another.
  EXPECT_THAT(fake.processes_fake.outputs(), ElementsAre(ElementsAre("--gen-key")));
  EXPECT_EQ((fake.credentials_fake.entries[{"io.quillo.desktop", "cache-key"}]), kKey);
  auto children = fake.processes_fake.children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_THAT(children[0]->written, HasSubstr(std::string(R"({"key":")") + kKey + "\""));
}

// The agent's data folder as the agent left it: a store of the old key.
void write_agent_data(const std::filesystem::path& dir) {
  // Creates the agent folder itself along the way. The cache folder with its check file is what
  // sets this data apart from plain settings, which a new key leaves in place.
  std::filesystem::create_directories(dir / "cache");
  std::ofstream(dir / "cache" / ".key-check") << "old key's check";
  std::ofstream(dir / "config.json") << R"({"server":"https://docs.example"})";
}
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted to compare them with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SupervisorTest, ANewKeySetsTheOldDataAsideWholeAndSaysWhere) {
  const auto data = std::filesystem::path(home.path()) / "data";
  fake.processes_fake.on_output = [](const std::filesystem::path&,
                                     const std::vector<std::string>&) -> Result<platform::Output> {
    return platform::Output{0, std::string(kKey) + "\n", ""};
  };
  {
    // Settings without a store: nothing a new key could not read.
    std::filesystem::create_directories(data / "agent");
    std::ofstream(data / "agent" / "config.json") << "{}";
    // A platform of its own that did not go through prepare: it has the test's home folder but no
    // key, so this start makes one just as the second half does.
    FakePlatform p;
    p.env.root = home.path();
    p.processes_fake.on_output = fake.processes_fake.on_output;
    p.processes_fake.on_spawn = [](FakeChildRecord& c) -> Result<void> {
      c.events->close();
      return Ok();
    };
    App a{p};
    start_and_run_on(p, a);
    EXPECT_THAT(names_in(data), ElementsAre("agent"));
    EXPECT_THAT(names_in(data / "agent"), ElementsAre("config.json"));
    EXPECT_TRUE(p.notifications_fake.shown().empty());
    // The second half uses the same home folder and has to begin without the agent folder left by
    // this start.
    std::filesystem::remove_all(data);
  }
  write_agent_data(data / "agent");
  // The constructor stored a key; without this the start would find it, make no new one and leave
  // the old data where it is.
  fake.credentials_fake.entries.clear();
  agents({{{}}});
  start_and_run();
  // 2025-03-01 00:00:00 UTC on the fake clock.
  const auto aside = data / "agent-old-20250301-000000";
  // The folder was renamed with the clock's date and time, and a new agent folder was made beside
  // it. The settings went along with the store, so the new folder is empty.
  EXPECT_THAT(names_in(data), ElementsAre("agent", "agent-old-20250301-000000"));
  EXPECT_THAT(names_in(data / "agent"), IsEmpty());
  EXPECT_EQ(quillo::testing::readFile((aside / "cache" / ".key-check").string()),
            "old key's check");
  EXPECT_EQ(quillo::testing::readFile((aside / "config.json").string()),
            R"({"server":"https://docs.example"})");
  EXPECT_EQ((fake.credentials_fake.entries[{"io.quillo.desktop", "cache-key"}]), kKey);
  auto shown = fake.notifications_fake.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Quillo started a new offline copy");
  EXPECT_THAT(shown[0].second, HasSubstr(aside.string()));
  // The user gets one notification and the log one warning, both with the full path, since the old
  // data is of use only to someone who can find it.
  EXPECT_THAT(logged(Level::Warn), ElementsAre(HasSubstr(aside.string())));
  EXPECT_EQ(fake.processes_fake.children().size(), 1u);
}

TEST_F(SupervisorTest, AKeyThatCannotBeReadOrSavedLeavesTheKeyAndTheDataAlone) {
  const auto agent_dir = std::filesystem::path(home.path()) / "data" / "agent";
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> arrange;
    std::string error;
    std::string stored;  // the keychain's entry afterwards
    bool key_run;
  };
  // In both cases a key exists that this start must not replace. In the first it cannot be read,
  // so no new key may be made; in the second it shows up during the key run, and saving must
  // refuse to overwrite it.
  std::vector<Case> cases = {
      {"a dismissed unlock prompt",
       [](FakePlatform& p) {
         p.credentials_fake.fail_get =
             CredentialError{CredentialError::Kind::Failed, Error("the keychain stayed locked")};
       },
       "can't read the key from the system keychain: the keychain stayed locked", kKey, false},
      // The key run takes long enough for another start to store a key.
      {"an entry that appears meanwhile",
       [](FakePlatform& p) {
         p.credentials_fake.entries.clear();
         p.processes_fake.on_output =
             [&p](const std::filesystem::path&,
                  const std::vector<std::string>&) -> Result<platform::Output> {
           // Stored from inside the key run, after the keychain was found empty and before the new
           // key is saved. "AGE-SECRET-KEY-1OTHER" must still be there at the end.
           p.credentials_fake.entries[{"io.quillo.desktop", "cache-key"}] = "AGE-SECRET-KEY-1OTHER";
           return platform::Output{0, std::string(kKey) + "\n", ""};
         };
       },
       "can't save the key in the system keychain: the entry exists already",
       "AGE-SECRET-KEY-1OTHER", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home folder, so each one begins with a newly written data folder.
    std::filesystem::remove_all(agent_dir.parent_path());
    write_agent_data(agent_dir);
    auto shell = case_shell();
    auto& [p, a] = *shell;
    // Comes after prepare has stored the key and before the start, so a case can take the key away
    // or make the keychain fail.
    c.arrange(p);
    start_and_run_on(p, a);
    EXPECT_THAT(p.fake_window("main")->navigations(), ElementsAre(error_page(c.error)));
    EXPECT_EQ((p.credentials_fake.entries[{"io.quillo.desktop", "cache-key"}]), c.stored);
    EXPECT_EQ(p.processes_fake.outputs().size(), c.key_run ? 1u : 0u);
    // No agent may run here: started with a key other than the stored one, it would write data
    // that later starts could not read.
    EXPECT_TRUE(p.processes_fake.children().empty());
    if (!c.key_run) {
      EXPECT_THAT(names_in(agent_dir.parent_path()), ElementsAre("agent"));
      EXPECT_EQ(quillo::testing::readFile((agent_dir / "cache" / ".key-check").string()),
                "old key's check");
    }
  }
}

TEST_F(SupervisorTest, FatalStartErrorsAreLoggedAndShownOnTheStartPage) {
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> arrange;
    std::string error;
  };
  // Builds an arrangement for a key run with the given exit code and output. Both lambdas copy
  // their values, because they are called long after this function has returned.
  auto key_run = [](std::optional<int> code, std::string text) {
    return [code, text](FakePlatform& p) {
      p.credentials_fake.entries.clear();
      p.processes_fake.on_output =
          [=](const std::filesystem::path&,
              const std::vector<std::string>&) -> Result<platform::Output> {
        return platform::Output{code, text, ""};
      };
    };
  };
  // Listed roughly in the order in which a start meets them: folder, keychain, key run, program,
  // process, start line. A key run fails on its exit code even when it printed a proper key, and
  // with code 0 it still fails when the text is too short or begins in lower case.
  std::vector<Case> cases = {
      {"no home", [](FakePlatform& p) { p.env.root.reset(); }, "no data folder: no home folder"},
      {"no keychain",
       [](FakePlatform& p) {
         p.credentials_fake.fail_get =
             CredentialError{CredentialError::Kind::Unavailable, Error("no secret service")};
       },
       "the system keychain isn't available: no secret service"},
      {"keychain refuses",
       [](FakePlatform& p) {
         p.credentials_fake.fail_get =
             CredentialError{CredentialError::Kind::Failed, Error("denied")};
       },
       "can't read the key from the system keychain: denied"},
      {"key not saved",
       [&](FakePlatform& p) {
         // Calls the arrangement at once on this platform: the key run has to succeed for the
         // failing save to be reached.
         key_run(0, std::string(kKey) + "\n")(p);
         p.credentials_fake.fail_set =
             CredentialError{CredentialError::Kind::Failed, Error("locked")};
       },
       "can't save the key in the system keychain: locked"},
      {"key run exits 1", key_run(1, std::string(kKey) + "\n"), "can't make a key"},
      {"key run killed", key_run(std::nullopt, std::string(kKey) + "\n"), "can't make a key"},
      {"key run prints little", key_run(0, "AGE-SECRET-KE\n"), "can't make a key"},
      {"key run prints another thing", key_run(0, "age-secret-key-1abcdefghijklmnop\n"),
       "can't make a key"},
      {"key run cannot start",
       [](FakePlatform& p) {
         p.credentials_fake.entries.clear();
         p.processes_fake.on_output =
             [](const std::filesystem::path&,
                const std::vector<std::string>&) -> Result<platform::Output> {
           return Fail("permission denied");
         };
       },
       "can't make a key: permission denied"},
      {"no agent program", [](FakePlatform& p) { p.processes_fake.sidecar_error = "not there"; },
       "agent missing: not there"},
      {"agent cannot start",
       [](FakePlatform& p) {
         p.processes_fake.on_spawn = [](FakeChildRecord&) -> Result<void> {
           return Fail("exec format error");
         };
       },
       "can't start the agent: exec format error"},
      {"start line not written",
       [](FakePlatform& p) {
         // The start itself succeeds, so a child exists when the write fails. It must not stay in
         // the agent state, and below it is expected not to be marked as killed.
         p.processes_fake.on_spawn = [](FakeChildRecord& c) -> Result<void> {
           c.fail_writes = "broken pipe";
           return Ok();
         };
       },
       "can't talk to the agent: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = case_shell();
    auto& [p, a] = *shell;
    c.arrange(p);
    start_and_run_on(p, a);
    auto w = p.fake_window("main");
    // Exactly one navigation and one error line with the same text: a fatal error is told once,
    // and the start is not tried again by itself.
    EXPECT_THAT(w->navigations(), ElementsAre(error_page(c.error)));
    EXPECT_TRUE(w->visible());
    std::vector<std::string> errors;
    for (const auto& r : p.log.records())
      if (r.level == Level::Error) errors.push_back(r.message);
    EXPECT_THAT(errors, ElementsAre("agent: " + c.error));
    EXPECT_FALSE(lock_agent_state(a)->child);
    for (const auto& child : p.processes_fake.children()) EXPECT_FALSE(child->killed);
  }
}

TEST_F(SupervisorTest, ThreeStartsWithinAMinuteThenTheAgentKeepsStopping) {
  // Starts at 0 s, 10 s and 20 s; the exit at 30 s finds three starts left.
  Script ten_seconds{{out(ready(R"({"port":8123})")), exited(1)}, std::chrono::seconds(10)};
  // The fourth script must stay unused. If a fourth agent were started, it would play this script
  // and the count of children would be 4.
  agents({ten_seconds, ten_seconds, ten_seconds, ten_seconds});
  start_and_run();
  EXPECT_EQ(fake.processes_fake.children().size(), 3u);
  EXPECT_THAT(logged(Level::Warn),
              ElementsAre("agent stopped (code Some(1))", "agent stopped (code Some(1))",
                          "agent stopped (code Some(1))"));
  // The exit at 30 s finds starts that are 30, 20 and 10 seconds old, all under a minute, so the
  // limit of three is reached and the error page takes the place of a restart.
  EXPECT_EQ(navigations().back(), error_page("the agent keeps stopping"));
  // The same address written out in full, so that percent_encode is not checked against itself.
  EXPECT_EQ(navigations().back(),
            "quillo://localhost/index.html#error=the%20agent%20keeps%20stopping");
  auto state = lock_agent_state(app);
  EXPECT_EQ(state->starts.size(), 3u);
  EXPECT_EQ(state->port, 0);
  EXPECT_FALSE(state->child);
}

TEST_F(SupervisorTest, RunsOfAMinuteOrMoreAreRestartedEveryTime) {
  // When such an agent exits, its start is 61 seconds old and is forgotten, so the list is empty
  // before the restart is noted and the limit of three is never reached.
  Script minute{{exited(std::nullopt)}, std::chrono::seconds(61)};
  // Five exits lead to five restarts, so six agents in all. The last script has no exit, which
  // ends supervision without another restart.
  agents({minute, minute, minute, minute, minute, {{}}});
  start_and_run();
  EXPECT_EQ(fake.processes_fake.children().size(), 6u);
  EXPECT_EQ(logged(Level::Warn).size(), 5u);
  EXPECT_EQ(logged(Level::Warn)[0], "agent stopped (code None)");
  EXPECT_THAT(logged(Level::Error), IsEmpty());
}

TEST_F(SupervisorTest, TryAgainStartsAfreshWithOneStart) {
  // Starts at 0 s, 1 s and 2 s; the exit at 3 s finds three recent ones and supervision gives up.
  // The fourth script is left for the retry.
  Script quick{{exited(1)}, std::chrono::seconds(1)};
  agents({quick, quick, quick, {{out(ready(R"({"port":9000})"))}}});
  start_and_run();
  ASSERT_EQ(navigations().back(), error_page("the agent keeps stopping"));
  // The start page's button, through the command bridge.
  auto answer = fake.invoke("main", "retry_agent");
  ASSERT_TRUE(answer) << answer.error().Text();
  // Checked before the tasks run: the retry has emptied the list and noted its own start. With the
  // three old starts kept, the next exit would end in the error page at once.
  EXPECT_EQ(lock_agent_state(app)->starts.size(), 1u);
  run_tasks();
  EXPECT_EQ(fake.processes_fake.children().size(), 4u);
  // The fourth agent is number 3 counted from zero. Its own secret has to be in the address, not
  // one from an earlier start.
  EXPECT_EQ(navigations().back(),
            "http://127.0.0.1:9000/__desktop/enter?k=" + start_secret(3) + "&to=/app/");
  // Each start had its own secret.
  EXPECT_NE(start_secret(3), start_secret(0));
}

TEST_F(SupervisorTest, TryAgainKillsAnAgentLeftRunning) {
  // The port is out of range, so supervision ends on the error page while the agent runs on with
  // its handle in the agent state.
  agents({{{out(ready(R"({"port":99999})"))}}, {{}}});
  start_and_run();
  auto first = fake.processes_fake.children().at(0);
  EXPECT_FALSE(first->killed);
  retry_agent(app);
  // No task has run since the retry, so the kill is the work of retry_agent itself and does not
  // wait for the new start.
  EXPECT_TRUE(first->killed);
  EXPECT_EQ(lock_agent_state(app)->port, 0);
}

TEST_F(SupervisorTest, TryAgainReplacesTheRunningOrStartingAgentAndItsKillIsNoFailure) {
  struct Case {
    std::string name;
    bool while_starting;  // Try again comes while the first run starts its agent
  };
  for (const Case& c : {Case{"while it runs", false}, Case{"while it starts", true}}) {
    SCOPED_TRACE(c.name);
    auto shell = case_shell();
    auto& [p, a] = *shell;
    // One stream for each start in order; its size also tells the start hook which of the two
    // agents it is starting.
    std::vector<std::shared_ptr<platform::fake::FakeChildEvents>> streams;
    p.processes_fake.on_spawn = [&](FakeChildRecord& child) -> Result<void> {
      streams.push_back(child.events);
      // Called from inside the start, before the agent's handle has been returned. The retry
      // cannot find this agent in the agent state, so the first run has to notice that it was
      // replaced and kill its agent afterwards.
      if (streams.size() == 1 && c.while_starting) retry_agent(a);
      child.events->push(out(ready(streams.size() == 1 ? R"({"port":8001})" : R"({"port":8002})")));
      // The second stream ends at once, which lets its run finish. The first stays open, so that
      // the case can send the last lines of the killed agent.
      if (streams.size() == 2) child.events->close();
      return Ok();
    };
    ASSERT_TRUE(assemble(a));
    ASSERT_TRUE(p.run([&](platform::RunEvent e) { on_run_event(a, e); }));
    std::thread tasks([&] { p.tasks_.run_all(); });
    if (!c.while_starting) {
      while (lock_agent_state(a)->port != 8001) std::this_thread::yield();
      // Copied before the retry: from then on the other thread may add the second stream to the
      // vector.
      auto first = streams.at(0);
      retry_agent(a);
      // The first agent, killed, ends with its last lines: they are not acted on.
      first->push(out(event(R"({"type":"server","server":"https://old.example"})")));
      // The exit of an agent that was replaced. It must not be logged as a stop, noted as a
      // failure or followed by a restart.
      first->push(exited(std::nullopt));
      first->close();
    }
    tasks.join();

    auto children = p.processes_fake.children();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_TRUE(children[0]->killed);
    EXPECT_FALSE(children[1]->killed);
    std::vector<std::string> warnings;
    for (const auto& r : p.log.records())
      if (r.level != Level::Info) warnings.push_back(r.message);
    // Info lines are left out. A counted stop would show here as a warning, and a failed start as
    // an error.
    EXPECT_THAT(warnings, IsEmpty());
    {
      auto state = lock_agent_state(a);
      ASSERT_TRUE(state->child);
      EXPECT_EQ(state->port, 8002);
      EXPECT_EQ(state->starts.size(), 1u);
      // Still none, so the server event sent by the old agent after the retry was not taken for
      // news of the new one.
      EXPECT_FALSE(state->server);
    }
    auto navigations = p.fake_window("main")->navigations();
    ASSERT_FALSE(navigations.empty());
    EXPECT_THAT(navigations.back(), HasSubstr("http://127.0.0.1:8002/"));
  }
}

TEST_F(SupervisorTest, AHungKeyRunIsKilledByTryAgainAndByTheExit) {
  fake.credentials_fake.entries.clear();
  // Every key run hangs until the test lets it end, as killed.
  std::atomic<int> released{0};
  // Atomic, as the key runs count here on the task thread while this thread reads and releases
  // them.
  std::atomic<int> calls{0};
  fake.processes_fake.on_output = [&](const std::filesystem::path&,
                                      const std::vector<std::string>&) -> Result<platform::Output> {
    // The first run gets 1 and waits until released is 1, the second gets 2 and waits until it is
    // 2, so each run is let go separately.
    int n = ++calls;
    while (released < n) std::this_thread::yield();
    return platform::Output{std::nullopt, "", ""};
  };
  ASSERT_TRUE(assemble(app));
  ASSERT_TRUE(fake.run([&](platform::RunEvent e) { on_run_event(app, e); }));
  auto window = fake.fake_window("main");  // the exit forgets it
  std::thread tasks([&] { run_tasks(); });
  // The agent state holds a handle to the key run while it is under way; that handle is what the
  // retry and the exit use to kill it.
  auto key_run_held = [&] { return static_cast<bool>(lock_agent_state(app)->key_run); };

  while (!key_run_held()) std::this_thread::yield();
  retry_agent(app);
  ASSERT_EQ(fake.processes_fake.output_runs().size(), 1u);
  // Checked before the run is let go, so the kill has already been sent while the run was still
  // hanging.
  EXPECT_TRUE(fake.processes_fake.output_runs()[0]->killed);
  released = 1;

  while (calls < 2 || !key_run_held()) std::this_thread::yield();
  fake.loop().exit(0);
  fake.drain();
  ASSERT_EQ(fake.processes_fake.output_runs().size(), 2u);
  EXPECT_TRUE(fake.processes_fake.output_runs()[1]->killed);
  // The second run waits for this value; without it the join below would never return.
  released = 2;
  tasks.join();

  // Neither run started an agent, and neither killed run counts as a failure.
  EXPECT_THAT(fake.processes_fake.children(), IsEmpty());
  EXPECT_THAT(logged(Level::Error), IsEmpty());
  // Read through the pointer taken before the exit. No navigation at all means that no killed key
  // run led to the error page.
  EXPECT_THAT(window->navigations(), IsEmpty());
  EXPECT_FALSE(lock_agent_state(app)->key_run);
}

TEST_F(SupervisorTest, ABurstOfReentersHasOneWorkerThatEntersWithTheNewestSecrets) {
  agents({{{out(ready(R"({"port":8123})"))}}});
  start_and_run();
  // The queue is empty after start_and_run. These calls come faster than a worker could run, so
  // nine of the ten events have to rely on the worker launched for the first.
  for (int i = 0; i < 10; ++i) handle_agent_event(app, R"({"type":"reenter"})");
  EXPECT_EQ(fake.tasks_.pending(), 1u);
  run_tasks();

  auto written = fake.processes_fake.children().at(0)->written;
  std::vector<std::string> secrets;
  // Walks over the complete lines: nl is set in the condition, and the next search begins one
  // character after it. The loop ends when no line break is left.
  for (std::size_t at = 0, nl; (nl = written.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto j = nlohmann::json::parse(written.substr(at, nl - at));
    // The start line has a secret but no type and the update message has another type, so just the
    // secrets sent for events are kept.
    if (j.contains("type") && j["type"] == "secret") secrets.push_back(j["secret"]);
  }
  // One secret goes out for each event at once, even though one worker does the navigating for all
  // of them.
  ASSERT_EQ(secrets.size(), 10u);
  // The first navigation is the start's entry; then the four newest, in order.
  auto entered = navigations();
  ASSERT_EQ(entered.size(), 5u);
  // With ten secrets the four newest have the indexes 6 to 9, so entered[1] belongs to secrets[6]
  // and entered[4] to secrets[9].
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(entered[1 + i],
              "http://127.0.0.1:8123/__desktop/enter?k=" + secrets[6 + i] + "&to=/app/");
  // The flag is down again once the worker has ended. If it stayed up, a later event would count
  // on a worker that no longer exists.
  EXPECT_FALSE(lock_agent_state(app)->reentering);
}

TEST_F(SupervisorTest, AnExitWhileQuittingIsNotCountedAndStartsNothing) {
  std::shared_ptr<platform::fake::FakeChildEvents> events;
  fake.processes_fake.on_spawn = [&](FakeChildRecord& child) -> Result<void> {
    child.events->push(out(ready(R"({"port":8123})")));
    events = child.events;
    return Ok();
  };
  ASSERT_TRUE(assemble(app));
  ASSERT_TRUE(fake.run([&](platform::RunEvent e) { on_run_event(app, e); }));
  std::thread reader([&] { run_tasks(); });
  while (lock_agent_state(app)->port != 8123) std::this_thread::yield();
  // Called directly, without the run loop. It marks the shell as quitting as well as killing the
  // agent, and the mark is what tells the exit below from a crash.
  stop_agent(app);
  EXPECT_TRUE(fake.processes_fake.children().at(0)->killed);
  // The exit event comes after the kill, as it would from a real process, and the reader still has
  // to deal with it.
  events->push(exited(std::nullopt));
  events->close();
  reader.join();
  EXPECT_EQ(fake.processes_fake.children().size(), 1u);
  EXPECT_THAT(logged(Level::Warn), IsEmpty());
  auto state = lock_agent_state(app);
  EXPECT_TRUE(state->quitting);
  // Only the first start is noted. The port is 0, so the dead agent is not taken for one that can
  // be reached.
  EXPECT_EQ(state->starts.size(), 1u);
  EXPECT_EQ(state->port, 0);
}

TEST_F(SupervisorTest, AReenterEventSendsASecretThenEntersAfterAPause) {
  agents({{{out(ready(R"({"port":8123})")),
            out(event(R"({"type":"reenter","to":"/app/search?q=a b"})")),
            out(event(R"({"type":"reenter"})"))}}});
  start_and_run();
  auto written = fake.processes_fake.children().at(0)->written;
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = written.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(written.substr(at, nl - at));
  // The start line, the update snapshot after the ready line, one secret per event.
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> secrets;
  // Skips the start line and the update message. The expected text is built around the parsed
  // secret, so the order of the fields and the missing blanks are checked too.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    auto j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(lines[i],
              R"({"secret":")" + j["secret"].get<std::string>() + R"(","type":"secret"})");
    secrets.push_back(j["secret"].get<std::string>());
    EXPECT_THAT(secrets.back(), MatchesRegex("[0-9a-f]{64}"));
  }
  EXPECT_NE(secrets[0], secrets[1]);
  EXPECT_NE(secrets[0], start_secret());
  // The target of the first event is encoded: "?" becomes %3F, "=" becomes %3D and the blank %20,
  // while the slashes stay. An event without a target leads to /app/.
  EXPECT_THAT(navigations(),
              ElementsAre("http://127.0.0.1:8123/__desktop/enter?k=" + start_secret() + "&to=/app/",
                          "http://127.0.0.1:8123/__desktop/enter?k=" + secrets[0] +
                              "&to=/app/search%3Fq%3Da%20b",
                          "http://127.0.0.1:8123/__desktop/enter?k=" + secrets[1] + "&to=/app/"));
  auto sleeps = fake.clock_.sleeps();
  // One pause for each event. The secret is written to the agent before the window is sent off,
  // and the pause gives the agent time to read it. The fake clock just notes the sleeps.
  EXPECT_THAT(sleeps, ElementsAre(std::chrono::milliseconds(150), std::chrono::milliseconds(150)));
  EXPECT_THAT(logged(Level::Info), ::testing::Contains("window let back in"));
}

TEST_F(SupervisorTest, ServerEventsAndIgnoredEvents) {
  struct Case {
    std::string event;
    std::optional<std::string> server;
  };
  // A server event with null or without a server clears the address. The type must match exactly,
  // so "Server", a number or no type change nothing, and neither does text that is not one
  // complete JSON object.
  std::vector<Case> cases = {
      {R"({"type":"server","server":"https://new.example"})", "https://new.example"},
      {R"({"type":"server","server":null})", std::nullopt},
      {R"({"type":"server"})", std::nullopt},
      {R"({"type":"Server","server":"https://new.example"})", "https://old.example"},
      {R"({"type":7})", "https://old.example"},
      {R"({"server":"https://new.example"})", "https://old.example"},
      {"not json", "https://old.example"},
      {R"({"type":"server","server":"https://new.example"} x)", "https://old.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // Set again for each case, so that a cleared address can be told from one that was left alone.
    // The shell is never assembled here: the event works on the agent state alone.
    lock_agent_state(app)->server = "https://old.example";
    handle_agent_event(app, c.event);
    EXPECT_EQ(lock_agent_state(app)->server, c.server);
  }
  EXPECT_EQ(fake.tasks_.pending(), 0u);
  EXPECT_THAT(fake.log.records(), IsEmpty());
}

TEST_F(SupervisorTest, LinesToTheAgentGoWholeOrAreDroppedWithOneWarningEach) {
  // No agent: dropped without a word.
  send_to_agent(app, JsonMap{{"type", "update"}, {"update", JsonMap{{"state", "idle"}}}});
  EXPECT_THAT(fake.log.records(), IsEmpty());

  std::shared_ptr<FakeChildRecord> record;
  std::shared_ptr<platform::fake::FakeChildEvents> events;
  // No script and no ready line: the agent merely runs, which is enough for its handle to be in
  // the agent state and for lines to be sent to it.
  fake.processes_fake.on_spawn = [&](FakeChildRecord& child) -> Result<void> {
    events = child.events;
    return Ok();
  };
  ASSERT_TRUE(assemble(app));
  ASSERT_TRUE(fake.run([&](platform::RunEvent e) { on_run_event(app, e); }));
  std::thread reader([&] { run_tasks(); });
  while (!lock_agent_state(app)->child) std::this_thread::yield();
  // The record becomes known to the case here. From then on it shows what was written and can make
  // later writes fail.
  record = fake.processes_fake.children().at(0);

  // Non-ASCII stays UTF-8, "<" and "&" as they are, members sorted.
  send_to_agent(app,
                JsonMap{{"type", "update"},
                        {"update", JsonMap{{"state", "available"}, {"notes", "<b>שלום & co"}}}});
  // Only the end is compared, since the start line with its random secret comes first. "notes"
  // stands before "state" because the fields are sorted.
  EXPECT_THAT(record->written,
              ::testing::EndsWith(
                  R"({"type":"update","update":{"notes":"<b>שלום & co","state":"available"}})"
                  "\n"));

  // A closed standard input: one Warn per line; the events go on being read.
  // (The reader waits for the next event: nothing writes meanwhile.)
  record->fail_writes = "broken pipe";
  events->push(out(event(R"({"type":"reenter"})")));
  events->push(out(event(R"({"type":"reenter"})")));
  // The ready line comes after both reenter events. That it is still accepted shows that a failed
  // write neither ends the reading nor counts as a stopped agent.
  events->push(out(ready(R"({"port":8123})")));
  events->close();
  reader.join();
  // Two secrets and the update snapshot after the ready line.
  EXPECT_THAT(logged(Level::Warn), ElementsAre("couldn't talk to the agent: broken pipe",
                                               "couldn't talk to the agent: broken pipe",
                                               "couldn't talk to the agent: broken pipe"));
  EXPECT_EQ(lock_agent_state(app)->port, 8123);
  // The re-entries still wait and navigate.
  EXPECT_EQ(navigations().size(), 3u);
}

TEST(LandingPath, FollowsTheLastAgentPage) {
  struct Case {
    std::optional<std::string> last;
    std::string to;
  };
  std::vector<Case> cases = {
      {std::nullopt, "/app/"},
      {"quillo://localhost/index.html", "/app/"},
      {"http://127.0.0.1:8123/app/documents/12?tab=text#top", "/app/documents/12"},
      {"http://127.0.0.1:40000/app/documents/12", "/app/documents/12"},  // an earlier run's port
      {"http://127.0.0.1:8123/app/search/%D7%90", "/app/search/%D7%90"},
      {"http://localhost:8123/app/documents/12", "/app/"},
      {"http://127.0.0.1:8123/__desktop/enter?k=x&to=/app/", "/app/"},
      {"http://127.0.0.1:8123/__desktop/entering", "/app/"},
      {"http://127.0.0.1:8123/__desktop/", "/__desktop/"},
      {"https://docs.example/app/", "/app/"},
      {"not a url", "/app/"},
  };
  for (const auto& c : cases) EXPECT_EQ(landing_path(c.last), c.to) << c.last.value_or("(none)");
}

TEST(PercentEncode, KeepsUnreservedBytesAndSlashes) {
  EXPECT_EQ(percent_encode("/app/"), "/app/");
  EXPECT_EQ(percent_encode("/app/search?q=a b"), "/app/search%3Fq%3Da%20b");
  // One character that takes two bytes in UTF-8, and each byte is encoded separately.
  EXPECT_EQ(percent_encode("\u05D0"), "%D7%90");
  EXPECT_EQ(percent_encode("AZaz09-._~/"), "AZaz09-._~/");
  // The percent sign is encoded as well, so text that is already encoded would be encoded a second
  // time. Hex digits are upper case, and small values get a leading zero: the byte 1 becomes %01.
  EXPECT_EQ(percent_encode("#&+%:\x01"), "%23%26%2B%25%3A%01");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(RestartTimes, StartsAMinuteOldAreForgottenInWholeSeconds) {
  using std::chrono::milliseconds;
  // Far enough from zero that the start times two minutes back are still positive.
  platform::Clock::Monotonic now{std::chrono::hours(5)};
  // Ages are cut to whole seconds and dropped from 60 on: 59999 ms counts as 59 and stays, 60000
  // ms and 60999 ms both count as 60 and go. The list is out of order on purpose, as each entry is
  // judged by itself and the rest keep their order.
  std::vector<platform::Clock::Monotonic> starts = {
      now - milliseconds(120000), now - milliseconds(60000), now - milliseconds(59999),
      now - milliseconds(60999),  now - milliseconds(1000),  now};
  prune_restart_times(starts, now);
  EXPECT_THAT(starts, ElementsAre(now - milliseconds(59999), now - milliseconds(1000), now));
}

TEST(RandomHexToken, GivesTwoDigitsPerByte) {
  EXPECT_EQ(random_hex_token(0), "");
  // 32 bytes give 64 lower-case digits, the form the cases above expect of each secret.
  EXPECT_THAT(random_hex_token(32), MatchesRegex("[0-9a-f]{64}"));
  // Two equal tokens of 32 random bytes are too unlikely to matter, so equality would mean that
  // the source is not random.
  EXPECT_NE(random_hex_token(32), random_hex_token(32));
}

}  // namespace
}  // namespace quillo::shell
