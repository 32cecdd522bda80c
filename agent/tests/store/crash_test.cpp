// A writer killed at any point while it replaces an entry leaves the old entry
// or the new one, whole: the rename is the only step that touches the entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "base/io.h"
#include "store/store.h"
#include "store_test_util.h"

namespace quillo::store {
namespace {

using testing::StoreFixture;

// Generation g has its own length and bytes (each 8-byte word holds g and its
// index), so a mix of two generations, or a header of one with the body of
// another, cannot pass as whole. Bodies span two or three chunks.
std::string bodyOf(unsigned g) {
  std::string s(66000 + (g % 11) * 5003, '\0');
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = (std::uint64_t{g} << 32) | i;
    std::memcpy(s.data() + i, &w, 8);
  }
  s.back() = static_cast<char>(g);
  return s;
}
Meta metaOf(unsigned g) { return Meta{"key", 200, "gen/" + std::to_string(g)}; }

// What the spawner tells the test about one writer.
struct Report {
  pid_t pid = 0;
  int ready = 0;   // 1 once the writer's first entry is in place
  int status = 0;  // its wait status once it is gone
};

// The writer: Put generation after generation over the same key; after the
// first one is in place, say so on `ready`.
[[noreturn]] void writer(const Store& s, unsigned first, int ready) {
  for (unsigned g = first;; ++g) {
    if (!s.Put("ns", metaOf(g), bodyOf(g))) _exit(3);
    if (g == first) {
      char c = 1;
      if (::write(ready, &c, 1) != 1) _exit(4);
      ::close(ready);
    }
  }
}

// The spawner, forked before the test has used any thread: writers are forked
// from it, so none inherits a lock held by a thread of the test process. For
// each generation number read from `cmd` it forks a writer and reports its pid,
// its readiness (0 when it died first) and its wait status on `out`.
[[noreturn]] void spawner(const Store& s, int cmd, int out) {
  FdStream in(cmd), reply(out);
  unsigned first;
  while (ReadFull(in, &first, sizeof first)) {
    int ready[2];
    if (::pipe(ready) != 0) _exit(5);
    Report r;
    r.pid = ::fork();
    if (r.pid < 0) _exit(6);
    if (r.pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the spawner
      ::close(ready[0]);
      writer(s, first, ready[1]);
    }
    ::close(ready[1]);
    char c = 0;
    r.ready = ::read(ready[0], &c, 1) == 1 ? 1 : 0;
    ::close(ready[0]);
    if (!reply.Write(&r, sizeof r)) _exit(7);
    if (::waitpid(r.pid, &r.status, 0) != r.pid) _exit(8);
    if (!reply.Write(&r, sizeof r)) _exit(7);
  }
  _exit(0);
}

// Kills a process when a failed assertion leaves the test early.
struct KillOnExit {
  pid_t pid = 0;
  ~KillOnExit() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

class Crash : public StoreFixture {};

TEST_F(Crash, KilledWriterLeavesOldOrNewEntry) {
  constexpr int kRounds = 60;
  int cmd[2], out[2];
  ASSERT_EQ(::pipe(cmd), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t spawnerPid = ::fork();
  ASSERT_GE(spawnerPid, 0);
  if (spawnerPid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(cmd[1]);
    ::close(out[0]);
    spawner(*s, cmd[0], out[1]);
  }
  KillOnExit spawnerGuard{spawnerPid};
  ::close(cmd[0]);
  ::close(out[1]);
  Fd toSpawner(cmd[1]), fromSpawner(out[0]);
  FdStream tell(toSpawner.get()), hear(fromSpawner.get());

  std::mt19937 rnd(12345);
  // A Put takes a few milliseconds here; kill anywhere in the next ones.
  std::uniform_int_distribution<long> delayUs(0, 6000);
  unsigned next = 0;
  int seenNew = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(tell.Write(&next, sizeof next));
    Report r;
    ASSERT_TRUE(ReadFull(hear, &r, sizeof r));
    KillOnExit writerGuard{r.pid};
    ASSERT_EQ(r.ready, 1) << "writer failed before its first entry";
    // The moment of the kill is chosen at random; nothing waits for a state.
    struct timespec d = {0, delayUs(rnd) * 1000};
    ::nanosleep(&d, nullptr);
    ASSERT_EQ(::kill(r.pid, SIGKILL), 0);
    writerGuard.pid = 0;
    ASSERT_TRUE(ReadFull(hear, &r, sizeof r));  // the writer is gone
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "writer ended by itself with " << r.status;

    auto got = s->Read("ns", "key");
    ASSERT_TRUE(got) << "round " << round << ": " << got.error().Text();
    ASSERT_THAT(got->meta.ContentType, ::testing::StartsWith("gen/"));
    unsigned g = static_cast<unsigned>(std::stoul(got->meta.ContentType.substr(4)));
    ASSERT_GE(g, next);
    ASSERT_TRUE(got->body == bodyOf(g))
        << "round " << round << ": body of generation " << g << " is not whole";
    if (g > next) ++seenNew;
    // The next writer starts past every generation this one may have written.
    next = g + 1000;
  }
  (void)toSpawner.Close();
  int status = 0;
  ASSERT_EQ(::waitpid(spawnerPid, &status, 0), spawnerPid);
  spawnerGuard.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The kills landed both between and inside writes.
  EXPECT_GT(seenNew, 0);
  int temporary = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s->nsDir("ns"))) {
    if (e.path().filename().string().starts_with(".tmp-")) ++temporary;
  }
  EXPECT_GT(temporary, 0);
}

}  // namespace
}  // namespace quillo::store
