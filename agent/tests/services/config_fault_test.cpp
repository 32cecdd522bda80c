// The settings file under injected faults: call N of loading and saving fails
// for N = 1, 2, ... until a run injects nothing. Each time the file reads as
// the old or the new settings, never as neither, the failure reaches the
// caller, and no temporary file is left.
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/services/config.h"
#include "base/env.h"
#include "support/temp_dir.h"

namespace quillo::agent {
namespace {

TEST(ConfigFaultTest, EveryFailedCallLeavesOldOrNewSettingsAndReachesTheCaller) {
  long n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 1000) << "the loop never ends";
    quillo::testing::TempDir dir;
    {
      auto first = loadConfig(dir.path());
      ASSERT_TRUE(first);
      ASSERT_TRUE((*first)->update([](Config& c) { c.Port = 1111; }));
    }

    FaultEnv env;
    env.failAt(n);
    auto s = loadConfig(dir.path(), env);
    Result<Config> saved = Fail("not tried");
    if (s) saved = (*s)->update([](Config& c) { c.Port = 2222; });

    auto back = loadConfig(dir.path());
    ASSERT_TRUE(back) << "call " << n << ": " << back.error().Text();
    std::int64_t port = (*back)->get().Port;
    EXPECT_TRUE(port == 1111 || port == 2222) << "call " << n << ": port " << port;
    EXPECT_FALSE(std::filesystem::exists(dir.file("config.json.tmp"))) << "call " << n;

    if (!env.injected()) {
      ASSERT_TRUE(s && saved) << "nothing injected, yet it failed";
      EXPECT_EQ(port, 2222);
      break;
    }
    const Error& err = s ? saved.error() : s.error();
    EXPECT_TRUE(err.Is(FaultEnv::ErrInjected())) << "call " << n << ": " << err.Text();
    // A failed save keeps the settings in memory as they were.
    if (s) {
      EXPECT_EQ((*s)->get().Port, 1111) << "call " << n;
    }
  }
  // Reading, creating, writing, flushing, closing, renaming, flushing the folder.
  EXPECT_GE(n, 7);
}

}  // namespace
}  // namespace quillo::agent
