// The fake platform keeps the real one's threading rules, so that the logic
// tests catch work done on the wrong thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell_fixture.h"

namespace quillo::shell {
namespace {

class MainThreadTest : public ShellFixture {};

TEST_F(MainThreadTest, OnlyTheTestsThreadIsMainAndTasksRunElsewhere) {
  start();
  EXPECT_TRUE(fake.loop().on_main_thread());
  bool in_task = true;
  fake.tasks().spawn([&] { in_task = fake.loop().on_main_thread(); });
  fake.tasks_.run_all();
  EXPECT_FALSE(in_task);
}

TEST_F(MainThreadTest, AWindowCallFromATaskIsPostedToTheMainThread) {
  start();
  fake.tasks().spawn([&] {
    EXPECT_TRUE(window->navigate("http://127.0.0.1:8123/app/"));
    EXPECT_FALSE(window->geometry());  // read on the main thread only
  });
  fake.tasks_.run_all();
  // Posted, not done: the main thread runs it when it next looks.
  EXPECT_TRUE(fake.drain());
  EXPECT_THAT(window->navigations(), ::testing::Contains("http://127.0.0.1:8123/app/"));
}

TEST_F(MainThreadTest, MainThreadFacilitiesOffItEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start();
  auto elsewhere = [](auto call) { std::thread(call).join(); };
  EXPECT_DEATH(elsewhere([&] { (void)fake.tray().create({}); }), "off the main thread");
  EXPECT_DEATH(elsewhere([&] { (void)fake.shortcuts().register_shortcut("Ctrl+Q"); }),
               "off the main thread");
  EXPECT_DEATH(elsewhere([&] { fake.drain(); }), "off the main thread");
  std::thread([&] {
    platform::WindowSettings s;
    s.label = "other";
    auto made = fake.create_window(s);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), "windows are made on the main thread");
  }).join();
}

}  // namespace
}  // namespace quillo::shell
