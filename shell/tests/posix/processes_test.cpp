// Child processes: lines of both streams, exit codes, standard input, kill,
// and an exit that a grandchild holding the pipes cannot hold back; overlong
// lines, a child that does not read, its process group, reaping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/io.h"
#include "platform/posix/processes.h"

namespace quillo::platform::posix {
namespace {

using ::testing::ElementsAre;

struct Seen {
  std::vector<std::string> out, err, errors;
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
        s.errors.push_back(e->text);
        break;
      case ChildEvent::Kind::Terminated:
        s.terminated = true;
        s.code = e->code;
        break;
    }
  }
  return s;
}

// Starts `script` with /bin/sh and reads the first line it prints.
struct Started {
  Spawned s;
  std::string first;
};
Started start_and_read(PosixProcesses& p, const std::string& script) {
  auto s = p.spawn("/bin/sh", {"-c", script});
  EXPECT_TRUE(s);
  if (!s) return {};
  auto line = s->events->next();
  EXPECT_TRUE(line);
  return {std::move(*s), line ? line->text : ""};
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
  auto [s, up] = start_and_read(p, "echo up; exec sleep 60");
  ASSERT_EQ(up, "up");
  ASSERT_TRUE(s.child->kill());
  Seen seen = read_all(*s.events);
  EXPECT_TRUE(seen.terminated);
  EXPECT_EQ(seen.code, std::nullopt);
  // The process is gone and reaped: a second kill reaches nobody, a write fails.
  EXPECT_TRUE(s.child->kill());
  EXPECT_FALSE(s.child->write("x\n"));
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

TEST(ProcessesTest, ALineLongerThanTheLimitIsCutAndTheRestOfItDropped) {
  PosixProcesses p;
  const std::string max = std::to_string(kMaxLineBytes);
  // A line of exactly the limit, then one of 3 MiB that arrives in many reads.
  auto s =
      p.spawn("/bin/sh", {"-c", "head -c " + max +
                                    " /dev/zero | tr '\\0' a; echo;"
                                    "head -c 3145728 /dev/zero | tr '\\0' b; echo; echo next"});
  ASSERT_TRUE(s);
  Seen seen = read_all(*s->events);
  EXPECT_THAT(seen.out, ElementsAre(std::string(kMaxLineBytes, 'a'),
                                    std::string(kMaxLineBytes, 'b'), "next"));
  EXPECT_THAT(seen.errors,
              ElementsAre("standard output: a line longer than " + max + " bytes was cut"));
  EXPECT_EQ(seen.code, 0);
}

TEST(ProcessesTest, WritesToAChildThatDoesNotReadAreQueuedThenItIsKilledAsHung) {
  // A limit of nothing: the first wait for the child to read is too long.
  PosixProcesses p(std::chrono::milliseconds(0));
  auto [s, up] = start_and_read(p, "echo up; exec sleep 1000");
  ASSERT_EQ(up, "up");
  // More than a pipe holds: the call returns, the writer finds it hung.
  EXPECT_TRUE(s.child->write(std::string(1 << 20, 'x') + "\n"));
  Seen seen = read_all(*s.events);
  EXPECT_THAT(seen.errors, ElementsAre("standard input: nothing read for 0 ms: killed as hung"));
  EXPECT_TRUE(seen.terminated);
  EXPECT_EQ(seen.code, std::nullopt);
  auto later = s.child->write("x\n");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "standard input: nothing read for 0 ms");

  // The queue is bounded: a write that would pass the bound fails at once.
  PosixProcesses q;
  auto t = q.spawn("/bin/sh", {"-c", "exec sleep 1000"});
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->child->write(std::string(kMaxQueuedInput / 2, 'x')));
  auto over = t->child->write(std::string(kMaxQueuedInput / 2 + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Text(), ::testing::HasSubstr("bytes waiting"));
  ASSERT_TRUE(t->child->kill());
  EXPECT_TRUE(read_all(*t->events).terminated);
}

TEST(ProcessesTest, KillReachesWhatTheChildStartedAndEveryChildIsReaped) {
  PosixProcesses p;
  // The child starts one of its own and waits for it.
  auto [s, line] = start_and_read(p, "sleep 1000 & echo $!; wait");
  ASSERT_FALSE(line.empty());
  int grandchild = std::stoi(line);
  Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(watch.valid());
  ASSERT_TRUE(s.child->kill());
  pollfd ended{watch.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 60000), 1);  // bounded, never reached
  EXPECT_TRUE(read_all(*s.events).terminated);

  // A child whose events nobody reads any more is still reaped when it ends.
  auto t = p.spawn("/bin/sh", {"-c", "exec sleep 1000"});
  ASSERT_TRUE(t);
  const auto proc = std::filesystem::path("/proc") / std::to_string(t->child->pid());
  t->events.reset();
  ASSERT_TRUE(t->child->kill());
  while (std::filesystem::exists(proc)) std::this_thread::yield();

  // A program run to its end hands out a handle that can kill it.
  std::unique_ptr<Child> handle;
  auto o = p.output_killable("/bin/sh", {"-c", "exec sleep 1000"}, [&](std::unique_ptr<Child> c) {
    handle = std::move(c);
    ASSERT_TRUE(handle->kill());
  });
  ASSERT_TRUE(o);
  EXPECT_EQ(o->code, std::nullopt);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->write("x\n"));  // its standard input was closed at once
}

}  // namespace
}  // namespace quillo::platform::posix
