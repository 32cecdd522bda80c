// A writer killed at any point while it replaces an entry leaves the old entry
// or the new one, whole: the rename is the only step that touches the entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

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

// The child: Put generation after generation over the same key; after the
// first one is in place, tell the parent through `ready`.
[[noreturn]] void writer(const Store& s, unsigned first, int ready) {
  for (unsigned g = first;; ++g) {
    if (!s.Put("ns", metaOf(g), bodyOf(g))) _exit(3);
    if (g == first) {
      char c = 1;
      if (::write(ready, &c, 1) != 1) _exit(4);
    }
  }
}

class Crash : public StoreFixture {};

TEST_F(Crash, KilledWriterLeavesOldOrNewEntry) {
  constexpr int kRounds = 80;
  std::mt19937 rnd(12345);
  // A Put takes a few milliseconds here; kill anywhere in the next ones.
  std::uniform_int_distribution<long> delayUs(0, 6000);
  unsigned next = 0;
  int seenNew = 0;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(*s, next, fds[1]);
    }
    ::close(fds[1]);
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1) << "writer failed before its first entry";
    ::close(fds[0]);
    // The moment of the kill is chosen at random; nothing waits for a state.
    struct timespec d = {0, delayUs(rnd) * 1000};
    ::nanosleep(&d, nullptr);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << status;

    auto r = s->Read("ns", "key");
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().Text();
    ASSERT_THAT(r->meta.ContentType, ::testing::StartsWith("gen/"));
    unsigned g = static_cast<unsigned>(std::stoul(r->meta.ContentType.substr(4)));
    ASSERT_GE(g, next);
    ASSERT_TRUE(r->body == bodyOf(g))
        << "round " << round << ": body of generation " << g << " is not whole";
    if (g > next) ++seenNew;
    // The next child starts past every generation the last one may have written.
    next = g + 1000;
  }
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
