#include "agent/passthrough/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../store/store_test_util.h"

namespace quillo::agent {
namespace {

using ::testing::HasSubstr;

class StreamRoomTest : public store::testing::StoreFixture {};

// Writes that go on look at the disk each time the bytes counted pass another
// 16 MiB, and the one that finds less than the reserve and 16 MiB more free
// fails; small writes in between never ask.
TEST_F(StreamRoomTest, LooksAtTheDiskAtEvery16MiBWritten) {
  constexpr std::int64_t kMiB = 1 << 20;
  std::int64_t free = std::int64_t{1} << 40;
  int looks = 0;
  StreamRoom room(*s, [&](const std::string&) -> Result<std::int64_t> {
    ++looks;
    return free;
  });
  struct Step {
    std::int64_t bytes;
    std::int64_t free;
    int looks;  // after the write
    bool ok;
  };
  const Step steps[] = {
      {10 * kMiB, std::int64_t{1} << 40, 0, true},  // 10 MiB
      {10 * kMiB, std::int64_t{1} << 40, 1, true},  // 20: past 16
      {5 * kMiB, std::int64_t{1} << 40, 1, true},   // 25
      {40 * kMiB, std::int64_t{1} << 40, 2, true},  // 65: past 32, 48 and 64, one look
      {15 * kMiB, 80 * kMiB - 1, 3, false},         // 80: less than 64 + 16 MiB free
      {1, 80 * kMiB - 1, 3, true},                  // between two multiples
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    free = steps[i].free;
    auto r = room.Wrote(steps[i].bytes);
    EXPECT_EQ(r.has_value(), steps[i].ok);
    if (!r) {
      EXPECT_THAT(r.error().Text(), HasSubstr("not enough free disk space"));
    }
    EXPECT_EQ(looks, steps[i].looks);
  }
}

}  // namespace
}  // namespace quillo::agent
