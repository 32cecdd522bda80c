// Child processes: lines of both streams, exit codes, standard input, kill,
// and an exit that a grandchild holding the pipes cannot hold back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/posix/processes.h"

namespace quillo::platform::posix {
namespace {

using ::testing::ElementsAre;

struct Seen {
  std::vector<std::string> out, err;
  std::optional<int> code;
  bool terminated = false;
  int after_end = 0;
};

Seen read_all(ChildEvents& events) {
  Seen s;
  while (auto e = events.next()) {
    if (s.terminated) ++s.after_end;
    switch (e->kind) {
      case ChildEvent::Kind::Stdout:
        s.out.push_back(e->text);
        break;
      case ChildEvent::Kind::Stderr:
        s.err.push_back(e->text);
        break;
      case ChildEvent::Kind::Error:
        break;
      case ChildEvent::Kind::Terminated:
        s.terminated = true;
        s.code = e->code;
        break;
    }
  }
  return s;
}

TEST(ProcessesTest, LinesOfBothStreamsAndTheExitCode) {
  PosixProcesses p;
  auto s = p.spawn("/bin/sh", {"-c", "printf 'one\\ntwo\\r\\n\\nlast'; echo err >&2; exit 3"});
  ASSERT_TRUE(s) << s.error().Text();
  Seen seen = read_all(*s->events);
  EXPECT_THAT(seen.out, ElementsAre("one", "two\r", "", "last"));
  EXPECT_THAT(seen.err, ElementsAre("err"));
  EXPECT_TRUE(seen.terminated);
  EXPECT_EQ(seen.code, 3);
  EXPECT_EQ(seen.after_end, 0);
}

TEST(ProcessesTest, ExactlyTheGivenArguments) {
  PosixProcesses p;
  auto o = p.output("/bin/sh", {"-c", "for a in \"$@\"; do echo \"[$a]\"; done", "sh", "a b",
                                "--data-dir", "", "$HOME"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stdout_text, "[a b]\n[--data-dir]\n[]\n[$HOME]\n");
  EXPECT_EQ(o->code, 0);
}

TEST(ProcessesTest, StandardInputAndItsClose) {
  PosixProcesses p;
  auto s = p.spawn("/bin/sh", {"-c", "read line; echo \"got $line\"; cat; echo closed"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->child->write("{\"key\":\"k\"}\n"));
  auto first = s->events->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "got {\"key\":\"k\"}");
  s->child.reset();  // closes its standard input: cat ends
  Seen seen = read_all(*s->events);
  EXPECT_THAT(seen.out, ElementsAre("closed"));
  EXPECT_EQ(seen.code, 0);
}

TEST(ProcessesTest, KillEndsItWithoutACodeAndWritesAfterwardsFail) {
  PosixProcesses p;
  auto s = p.spawn("/bin/sh", {"-c", "echo up; exec sleep 60"});
  ASSERT_TRUE(s);
  auto up = s->events->next();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->text, "up");
  ASSERT_TRUE(s->child->kill());
  Seen seen = read_all(*s->events);
  EXPECT_TRUE(seen.terminated);
  EXPECT_EQ(seen.code, std::nullopt);
  // The process is gone and reaped: a second kill reaches nobody, a write fails.
  EXPECT_TRUE(s->child->kill());
  EXPECT_FALSE(s->child->write("x\n"));
}

TEST(ProcessesTest, AGrandchildHoldingThePipesDoesNotHoldTheExitBack) {
  PosixProcesses p;
  auto s = p.spawn("/bin/sh", {"-c", "sleep 30 & echo parent; exit 0"});
  ASSERT_TRUE(s);
  Seen seen = read_all(*s->events);
  EXPECT_THAT(seen.out, ElementsAre("parent"));
  EXPECT_EQ(seen.code, 0);
}

TEST(ProcessesTest, AProgramThatCannotStart) {
  PosixProcesses p;
  auto s = p.spawn("/nonexistent/quillo-agent", {});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), ::testing::HasSubstr("/nonexistent/quillo-agent"));
  EXPECT_FALSE(p.sidecar("no-such-program-beside-the-test"));
}

}  // namespace
}  // namespace quillo::platform::posix
