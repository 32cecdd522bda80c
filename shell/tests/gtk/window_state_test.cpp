// The main window's size and place: a saved state applies when the window is
// made, the state is saved when the application ends, and the window never
// gets smaller than 900 x 600.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "gtk/shell_window.h"
#include "platform/window_state.h"

namespace quillo::shell {
namespace {

std::filesystem::path state_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return std::filesystem::path(config ? config : "/nonexistent") / "io.quillo.desktop" /
         ".window-state.json";
}

// A state saved by an earlier run; the platform reads it when the
// application is built, so it is written before the fixture builds.
struct SavedCase {
  const char* name;
  platform::SavedWindow saved;
  platform::Size want_size;
  std::optional<platform::Position> want_position;
};

void PrintTo(const SavedCase& c, std::ostream* os) { *os << c.name; }

class SavedWindowStateTest : public MainWindowTest,
                             public ::testing::WithParamInterface<SavedCase> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(state_file().parent_path());
    platform::WindowStateFile file(state_file());
    ASSERT_TRUE(file.save({{"main", GetParam().saved}}));
    MainWindowTest::SetUp();
  }
};

TEST_P(SavedWindowStateTest, AppliesWhenTheWindowIsMade) {
  run([&](platform::Window& w) {
    ASSERT_TRUE(testing::wait_until(w, kStartPageLoaded));
    auto g = geometry(w);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->inner_size, GetParam().want_size);
    if (GetParam().want_position) {
      EXPECT_EQ(g->position, *GetParam().want_position);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Saved, SavedWindowStateTest,
    ::testing::Values(
        SavedCase{"SizeAndPosition", {{1000, 700}, {40, 60}, false}, {1000, 700}, {{40, 60}}},
        SavedCase{"BelowTheMinimumGrowsToIt", {{300, 200}, {10, 10}, false}, {900, 600}, {}}),
    [](const ::testing::TestParamInfo<SavedCase>& c) { return std::string(c.param.name); });

TEST_F(MainWindowTest, NeverSmallerThanTheMinimumAndTheStateIsSavedAtTheEnd) {
  run([&](platform::Window& w) {
    ASSERT_TRUE(testing::wait_until(w, kStartPageLoaded));
    ASSERT_TRUE(w.set_size({500, 400}));
    // The page sees the window's inner size once the resize went through.
    ASSERT_TRUE(testing::wait_until(w, "innerWidth === 900 && innerHeight === 600"))
        << testing::eval_sync(w, "innerWidth + 'x' + innerHeight").value_or("?");
    auto g = geometry(w);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->inner_size, (platform::Size{900, 600}));
    ASSERT_TRUE(w.set_size({1100, 750}));
    ASSERT_TRUE(testing::wait_until(w, "innerWidth === 1100 && innerHeight === 750"));
  });
  platform::WindowStateFile file(state_file());
  auto saved = file.load();
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(saved->contains("main"));
  EXPECT_EQ(saved->at("main").inner_size, (platform::Size{1100, 750}));
  EXPECT_FALSE(saved->at("main").maximized);
}

}  // namespace
}  // namespace quillo::shell
