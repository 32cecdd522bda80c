// Languages from the locale environment, and the log line's form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/posix/logger.h"
#include "platform/posix/posix_environment.h"

namespace quillo::platform::posix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The arguments go from the highest priority to the lowest: a colon-separated LANGUAGE list first,
// then three single locale names, of which the first non-empty one counts. Each result has its
// codeset and modifier cut off and its underscore turned into a hyphen, so "en_GB.UTF-8@euro"
// gives "en-GB".
TEST(EnvironmentTest, PreferredLanguages) {
  EXPECT_THAT(languages_from(nullptr, nullptr, nullptr, "he_IL.UTF-8"), ElementsAre("he-IL"));
  EXPECT_THAT(languages_from("he:en_US", nullptr, nullptr, "en_US.UTF-8"),
              ElementsAre("he", "en-US"));
  EXPECT_THAT(languages_from(nullptr, "iw_IL", "en_US", "de_DE"), ElementsAre("iw-IL"));
  // An empty string counts as unset, so the third argument decides here, not "de_DE".
  EXPECT_THAT(languages_from(nullptr, "", "en_GB.UTF-8@euro", "de_DE"), ElementsAre("en-GB"));
  // LANGUAGE does not count under the C locale, as gettext has it.
  EXPECT_THAT(languages_from("he", nullptr, nullptr, "C"), IsEmpty());
  EXPECT_THAT(languages_from(nullptr, nullptr, nullptr, nullptr), IsEmpty());
  EXPECT_THAT(languages_from(nullptr, nullptr, nullptr, "POSIX"), IsEmpty());
}

TEST(EnvironmentTest, LogLine) {
  using namespace std::chrono;
  // The 999 milliseconds show that the time is cut to whole seconds, not rounded up to 09:30:13.
  auto t = sys_days(year(2025) / 3 / 1) + hours(9) + minutes(30) + seconds(12) + milliseconds(999);
  EXPECT_EQ(format_record(t, Level::Info, "quillo_desktop_lib", "agent ready on 127.0.0.1:8123"),
            "[2025-03-01][09:30:12][quillo_desktop_lib][INFO] agent ready on 127.0.0.1:8123");
  EXPECT_EQ(format_record(t, Level::Warn, "quillo_desktop_lib::agent", "x"),
            "[2025-03-01][09:30:12][quillo_desktop_lib::agent][WARN] x");
}

}  // namespace
}  // namespace quillo::platform::posix
