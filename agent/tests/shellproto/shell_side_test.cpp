// The shell's reading and writing of the protocol lines, and that the two
// sides read what the other writes.
#include <gtest/gtest.h>

#include "shellproto/messages.h"

namespace quillo::shellproto {
namespace {

TEST(ShellSide, AgentLinesAreDecodedTrimmedAndSortedByMarker) {
  struct Case {
    std::string raw;
    AgentLine::Kind kind;
    std::string rest;
  };
  using K = AgentLine::Kind;
  // Trimming covers Unicode blanks such as U+00A0 and U+2028, and an invalid byte in the payload
  // becomes U+FFFD. A marker counts only in its exact case, at the start of the trimmed line and
  // with a blank and a payload after it. Otherwise the line is Other and its rest is empty, so
  // none of its text is passed on.
  std::vector<Case> cases = {
      {R"(QUILLO_AGENT_READY {"port":1})", K::Ready, R"({"port":1})"},
      {" \t" + std::string(R"(QUILLO_AGENT_READY {"port":1})") + " \r", K::Ready, R"({"port":1})"},
      {"\u00A0QUILLO_AGENT_EVENT {\"type\":\"server\"}\u2028", K::Event, R"({"type":"server"})"},
      {"QUILLO_AGENT_EVENT \xff", K::Event, "\uFFFD"},
      {"QUILLO_AGENT_READY", K::Other, ""},
      {"QUILLO_AGENT_READY    ", K::Other, ""},
      {"QUILLO_AGENT_READY{\"port\":1}", K::Other, ""},
      {"quillo_agent_ready {\"port\":1}", K::Other, ""},
      {"[agent] QUILLO_AGENT_READY {\"port\":1}", K::Other, ""},
      {"", K::Other, ""},
  };
  for (const auto& c : cases) {
    auto line = readAgentLine(c.raw);
    EXPECT_EQ(line.kind, c.kind) << c.raw;
    EXPECT_EQ(line.rest, c.rest) << c.raw;
  }
}

TEST(ShellSide, ReadyPortMustBeAnIntegerFrom0To65535) {
  struct Case {
    std::string rest;
    // Empty for a line that must not decode at all, whatever else it holds.
    std::optional<int> port;
    std::optional<std::string> server;
  };
  // The port must be written as an integer, so 8123.0 is refused although its value is whole, and
  // a second JSON value after the first spoils the line. The server is more lenient: null or a
  // number counts as absent, while an empty string is kept and stays distinct from a missing one.
  std::vector<Case> cases = {
      {R"({"port":8123})", 8123, std::nullopt},
      {R"( {"port":0,"server":""} )", 0, ""},
      {R"({"port":65535,"server":"https://a.example","version":"0.1.11"})", 65535,
       "https://a.example"},
      {R"({"port":8123,"server":null})", 8123, std::nullopt},
      {R"({"port":8123,"server":5})", 8123, std::nullopt},
      {R"({"port":65536})", std::nullopt, std::nullopt},
      {R"({"port":70000})", std::nullopt, std::nullopt},
      {R"({"port":-1})", std::nullopt, std::nullopt},
      {R"({"port":8123.0})", std::nullopt, std::nullopt},
      {R"({"port":8.5})", std::nullopt, std::nullopt},
      {R"({"port":"8123"})", std::nullopt, std::nullopt},
      {R"({"PORT":8123})", std::nullopt, std::nullopt},  // exact names
      {R"({"port":8123} {})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[8123]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ready = decodeReady(c.rest);
    // Compares presence first, so the port below is read only where both sides have one.
    ASSERT_EQ(ready.has_value(), c.port.has_value()) << c.rest;
    if (!ready) continue;
    EXPECT_EQ(ready->Port, *c.port) << c.rest;
    EXPECT_EQ(ready->Server, c.server) << c.rest;
  }
}

TEST(ShellSide, EventsOfUnknownTypesOrShapesAreNone) {
  auto reenter = decodeAgentEvent(R"({"type":"reenter","to":"/app/x?q=1"})");
  ASSERT_TRUE(reenter);
  EXPECT_EQ(reenter->Type, "reenter");
  EXPECT_EQ(reenter->To, "/app/x?q=1");
  // A field of the wrong shape costs just that field: the event survives without its target. A
  // wrong type, as in the texts further down, costs the whole event.
  auto no_to = decodeAgentEvent(R"({"type":"reenter","to":5})");
  ASSERT_TRUE(no_to);
  EXPECT_FALSE(no_to->To);
  // Built from the constants themselves, so a renamed event that the decoder does not know would
  // fail here.
  for (std::string_view type : {kEventServer, kEventUpdateCheck, kEventUpdateInstall})
    EXPECT_TRUE(decodeAgentEvent(R"({"type":")" + std::string(type) + "\"}")) << type;
  for (std::string text :
       {R"({"type":"Server"})", R"({"type":7})", R"({"TYPE":"server"})", R"({"type":"other"})",
        "{}", "not json", R"("server")", R"({"type":"server"} x)"})
    EXPECT_FALSE(decodeAgentEvent(text)) << text;
}

TEST(ShellSide, ShellLinesEscapeOnlyWhatJSONRequires) {
  EXPECT_EQ(shellLine(startMessage("AGE-SECRET-KEY-1X", "ab")),
            "{\"key\":\"AGE-SECRET-KEY-1X\",\"secret\":\"ab\"}\n");
  EXPECT_EQ(shellLine(secretMessage("ff")), "{\"secret\":\"ff\",\"type\":\"secret\"}\n");
  // The keys come out sorted, notes before state, whatever order they are given in. The quotes and
  // the line feed in notes must be escaped, since a bare line feed would end the protocol line
  // early; the angle brackets, the ampersand and the Hebrew letter go out as they are.
  JsonMap snapshot{{"state", "available"}, {"notes", "<b>\"new\" & \u05D0\n"}, {"total", nullptr}};
  EXPECT_EQ(shellLine(updateMessage(snapshot)),
            "{\"type\":\"update\",\"update\":{\"notes\":\"<b>\\\"new\\\" & \u05D0\\n\","
            "\"state\":\"available\",\"total\":null}}\n");
  // A byte that is not valid UTF-8 is replaced, so the line itself stays valid.
  EXPECT_EQ(shellLine(JsonMap{{"x", "a\xff"}}), "{\"x\":\"a\uFFFD\"}\n");
}

// What one side writes, the other reads the same.
TEST(ShellSide, BothSidesAgree) {
  // The agent's ready line and events, read by the shell.
  ReadyLine agentReady{8123, "https://docs.example", "0.1.11"};
  std::string written = agentReady.line();
  written.pop_back();  // the line feed
  auto line = readAgentLine(written);
  ASSERT_EQ(line.kind, AgentLine::Kind::Ready);
  auto ready = decodeReady(line.rest);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Port, 8123);
  EXPECT_EQ(ready->Server, "https://docs.example");

  std::string ev = eventLine(JsonMap{{"type", "reenter"}, {"to", "/app/?a=1&b=<2>"}});
  // The agent's writer escapes the ampersand and the shell's does not. This makes sure the escaped
  // form is really what the shell decodes below.
  EXPECT_NE(ev.find("\\u0026"), std::string::npos);
  ev.pop_back();
  auto evLine = readAgentLine(ev);
  ASSERT_EQ(evLine.kind, AgentLine::Kind::Event);
  auto decoded = decodeAgentEvent(evLine.rest);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->To, "/app/?a=1&b=<2>");

  // The shell's lines, read by the agent.
  std::string start = shellLine(startMessage("AGE-SECRET-KEY-1X", std::string(64, 'a')));
  start.pop_back();
  auto s = decodeStart(start);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Key, "AGE-SECRET-KEY-1X");
  EXPECT_EQ(s->Secret, std::string(64, 'a'));

  std::string secret = shellLine(secretMessage(std::string(64, 'b')));
  secret.pop_back();
  auto m = decodeShellMessage(secret);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "secret");
  EXPECT_EQ(m->Secret, std::string(64, 'b'));

  JsonMap snapshot{{"state", "downloading"}, {"notes", "a & <b>"}, {"downloaded", 5}};
  std::string update = shellLine(updateMessage(snapshot));
  update.pop_back();
  auto u = decodeShellMessage(update);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Type, "update");
  ASSERT_TRUE(u->Update);
  // The update is carried as JSON text, so it is parsed again and compared by content rather than
  // by spelling.
  EXPECT_EQ(JsonMap::parse(*u->Update), snapshot);
}

}  // namespace
}  // namespace quillo::shellproto
