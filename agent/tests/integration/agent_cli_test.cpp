// The program as the shell sees it: command line, start line, ready line,
// shell lines, exit statuses and the stop.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "vault/vault.h"

namespace quillo::agent::testing {
namespace {

std::string newKey() {
  auto k = vault::Generate();
  EXPECT_TRUE(k);
  return k ? *k : "";
}

std::string startLine(std::string_view key, std::string_view secret) {
  return EncodeJSON(JsonMap{{"key", key}, {"secret", secret}});
}

// A log line as the agent writes it: prefix, local date and time, message.
bool hasLogLine(const std::string& log, const std::string& message) {
  std::regex line(R"((^|\n)\[agent\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" +
                  std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                  "(\n|$)");
  return std::regex_search(log, line);
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;     // "<data>" is replaced by a fresh data directory
  std::optional<std::string> input;  // written to standard input, which is then closed
  int status;
  std::string logged;  // a log line or part of the standard error
  std::string out;     // all of standard output, when checked
  bool keepInputOpen = false;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class StartUpExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(StartUpExitTest, EndsAsTheTableSays) {
  const auto& c = GetParam();
  ScopedDir dir, cwd;
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(a == "<data>" ? dir.file("data") : a);
  if (std::string(c.name) == "undecodable_config") {
    std::filesystem::create_directories(dir.file("data"));
    std::ofstream(dir.file("data/config.json")) << "{\"port\":";
  }
  if (std::string(c.name) == "data_dir_is_a_file") std::ofstream(dir.file("data")) << "x";

  AgentProcess p(args, {.cwd = cwd.path()});
  std::string input = c.input.value_or("");
  if (input.find("<key>") != std::string::npos) input.replace(input.find("<key>"), 5, newKey());
  if (!input.empty()) p.write(input);
  if (!c.keepInputOpen) p.closeStdin();
  auto out = p.readLinesToEnd();
  EXPECT_EQ(p.wait(), c.status) << p.stderrText();
  std::string log = p.stderrToEnd();
  if (c.logged.starts_with("[agent] ")) {
    EXPECT_TRUE(hasLogLine(log, c.logged.substr(8))) << log;
  } else {
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  std::string joined;
  for (const auto& l : out) joined += l + "\n";
  if (!c.out.empty()) {
    EXPECT_TRUE(std::regex_match(joined, std::regex(c.out))) << joined;
  }
  // A failed start writes nothing on standard output, not even a ready line.
  if (c.status != 0) {
    EXPECT_TRUE(out.empty()) << joined;
  }
  // Nothing is written where the agent was started (--gen-key writes no file).
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartUpExitTest,
    ::testing::Values(
        ExitCase{"version_alone", {"--version"}, std::nullopt, 0, "", "0\\.1\\.11\n"},
        ExitCase{"version_before_everything",
                 {"-version", "--gen-key", "--port", "99", "--dev"},
                 std::nullopt,
                 0,
                 "",
                 "0\\.1\\.11\n",
                 true},
        ExitCase{
            "gen_key", {"--gen-key"}, std::nullopt, 0, "", "AGE-SECRET-KEY-1[0-9A-Z]+\n", true},
        ExitCase{"help", {"-h"}, std::nullopt, 0, "usage: quillo-agent [options]"},
        ExitCase{"help_long", {"-help"}, std::nullopt, 0, "-data-dir FOLDER"},
        ExitCase{"unknown_option", {"--verbose"}, std::nullopt, 2, "unknown option -verbose"},
        ExitCase{"bad_port",
                 {"--data-dir", "<data>", "--port=eighty"},
                 std::nullopt,
                 2,
                 "option -port takes a whole number, not \"eighty\""},
        ExitCase{
            "missing_value", {"--data-dir"}, std::nullopt, 2, "option -data-dir needs a value"},
        ExitCase{"no_data_dir", {}, std::nullopt, 1, "[agent] --data-dir is required", "", true},
        ExitCase{"empty_data_dir",
                 {"--data-dir="},
                 std::nullopt,
                 1,
                 "[agent] --data-dir is required",
                 "",
                 true},
        ExitCase{"stdin_closed_at_once",
                 {"--data-dir", "<data>"},
                 std::nullopt,
                 1,
                 "[agent] no start message on stdin: EOF"},
        ExitCase{"start_line_not_json",
                 {"--data-dir", "<data>"},
                 "hello\n",
                 1,
                 "[agent] bad start message on stdin"},
        ExitCase{"start_line_empty_secret",
                 {"--data-dir", "<data>"},
                 "{\"key\":\"<key>\",\"secret\":\"\"}\n",
                 1,
                 "[agent] bad start message on stdin"},
        ExitCase{"start_line_no_key",
                 {"--data-dir", "<data>"},
                 "{\"secret\":\"s\"}\n",
                 1,
                 "[agent] bad start message on stdin"},
        ExitCase{"start_line_wrong_type",
                 {"--data-dir", "<data>"},
                 "{\"key\":\"<key>\",\"secret\":7}\n",
                 1,
                 "[agent] bad start message on stdin"},
        ExitCase{"start_line_array",
                 {"--data-dir", "<data>"},
                 "[]\n",
                 1,
                 "[agent] bad start message on stdin"},
        ExitCase{"bad_key",
                 {"--data-dir", "<data>"},
                 "{\"key\":\"AGE-SECRET-KEY-1NOPE\",\"secret\":\"s\"}\n",
                 1,
                 "vault: bad key"},
        ExitCase{"undecodable_config",
                 {"--data-dir", "<data>"},
                 "{\"key\":\"<key>\",\"secret\":\"s\"}\n",
                 1,
                 "config: "},
        ExitCase{"data_dir_is_a_file",
                 {"--data-dir", "<data>"},
                 "{\"key\":\"<key>\",\"secret\":\"s\"}\n",
                 1,
                 "data: not a directory"},
        // Member names in any case, unknown members, a one-character secret and
        // no final line feed: accepted; the end of input then stops the agent.
        ExitCase{"start_line_without_line_feed",
                 {"--data-dir", "<data>"},
                 "{\"KEY\":\"<key>\",\"Secret\":\"x\",\"extra\":[1]}",
                 0,
                 "",
                 "QUILLO_AGENT_READY \\{\"port\":[0-9]+,\"server\":\"https://"
                 "app\\.quillo\\.example\",\"version\":\"0\\.1\\.11\"\\}\n"}),
    [](const auto& p) { return std::string(p.param.name); });

class ShellAgentTest : public ::testing::Test {
 protected:
  void start(std::string extra = "", std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--data-dir", dir.file("data")};
    args.insert(args.end(), more.begin(), more.end());
    p = std::make_unique<AgentProcess>(args);
    p->write(startLine(key, secret) + "\n" + extra);
    ready = p->readReady();
    port = ready.value("port", 0);
  }
  Response enter(std::string_view k, std::string_view to = "/__desktop/") {
    return request(port, "GET", "/__desktop/enter?k=" + std::string(k) + "&to=" + std::string(to));
  }

  ScopedDir dir;
  std::string key = newKey();
  std::string secret = std::string(64, 'a');
  std::unique_ptr<AgentProcess> p;
  Json ready;
  int port = 0;
};

TEST_F(ShellAgentTest, ReadyLineFirstThenStopAtTheEndOfInput) {
  start();
  EXPECT_GT(port, 0);
  EXPECT_EQ(ready.value("server", ""), "https://app.quillo.example");
  EXPECT_EQ(ready.value("version", ""), "0.1.11");
  EXPECT_EQ(enter(secret).status, 302);
  p->closeStdin();
  EXPECT_TRUE(p->readLinesToEnd().empty());
  EXPECT_EQ(p->wait(), 0) << p->stderrText();
}

TEST_F(ShellAgentTest, StopsOnSignalsWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    start();
    // A kept-alive connection must not hold the stop up.
    Fd idle = dial(port);
    ASSERT_TRUE(sendAll(idle.get(),
                        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    EXPECT_EQ(readResponse(idle.get()).status, 403);
    p->signal(sig);
    EXPECT_EQ(p->wait(), 0) << p->stderrText();
    p.reset();
  }
}

TEST_F(ShellAgentTest, LinesSentWithTheStartLineDoNotUpsetTheAgent) {
  // One write: the start line, an update, an empty line, junk and a line with
  // a carriage return. (That these bytes reach the line reader at all is
  // shown where the buffered reader is tested; the status answer will show
  // the snapshot.)
  start(
      "{\"type\":\"update\",\"update\":{\"state\":\"idle\"}}\n\nnot json\r\n"
      "{\"type\":\"update\",\"update\":null}\r\n");
  EXPECT_EQ(enter(secret).status, 302);
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0) << p->stderrText();
}

TEST_F(ShellAgentTest, OverlongShellLineStopsTheAgent) {
  start();
  p->write(std::string(2 << 20, 'x'));  // 2 MiB without a line feed; stdin stays open
  EXPECT_EQ(p->wait(), 0) << p->stderrText();
}

Fd holdPort(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  return fd;
}

TEST_F(ShellAgentTest, PortIsKeptFromRunToRun) {
  auto run = [&](std::vector<std::string> more = {}) {
    start("", more);
    int got = port;
    p->closeStdin();
    EXPECT_EQ(p->wait(), 0) << p->stderrText();
    return got;
  };
  int first = run();
  EXPECT_EQ(run(), first);

  // Taken: another port, which is saved instead.
  Fd holder = holdPort(first);
  int second = run();
  EXPECT_NE(second, first);
  holder = Fd();

  // --port is used, and never saved.
  EXPECT_EQ(run({"--port", std::to_string(first)}), first);
  EXPECT_EQ(run(), second);
}

TEST_F(ShellAgentTest, ClosedStandardOutputDoesNotStopServing) {
  start();
  p->closeStdout();
  // A locked-out navigation raises an event that cannot be written.
  auto r = request(port, "GET", "/app/", {"Accept: text/html"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(enter(secret).status, 302);
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0) << p->stderrText();
}

}  // namespace
}  // namespace quillo::agent::testing
