// The log file: records of Info and above, one line each, and a file that never
// grows past its limit, with no older file kept beside it.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/posix/logger.h"
#include "support/temp_dir.h"

namespace quillo::platform::posix {
namespace {

// Returns the bytes as they stand on disk, without newline conversion; a file that cannot be
// opened gives an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoggerTest, InfoAndAboveOneLineEach) {
  quillo::testing::TempDir dir;
  auto file = std::filesystem::path(dir.path()) / "logs" / "Quillo.log";
  {
    SpdLogger log(LogSettings{Level::Info, false, file, 40000});
    log.write(Level::Info, "quillo_desktop_lib", "agent ready on 127.0.0.1:8123");
    log.write(Level::Debug, "quillo_desktop_lib", "dropped");
    log.write(Level::Trace, "quillo_desktop_lib", "dropped");
    log.write(Level::Warn, "quillo_desktop_lib::agent", "agent stopped (code Some(1))");
    log.write(Level::Error, "quillo_desktop_lib::updates", "update failed: x");
  }
  std::string text = read(file);
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  // Of five records, Debug and Trace fall below Info, which leaves three. A wrong count must end
  // the test here, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\])"
                            R"(\[quillo_desktop_lib\]\[INFO\] agent ready on 127\.0\.0\.1:8123)"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(
                            "[quillo_desktop_lib::agent][WARN] agent stopped (code Some(1))"));
  EXPECT_THAT(lines[2],
              ::testing::EndsWith("[quillo_desktop_lib::updates][ERROR] update failed: x"));
}

TEST(LoggerTest, OutsideTextCannotStartALineOfItsOwn) {
  quillo::testing::TempDir dir;
  auto file = std::filesystem::path(dir.path()) / "Quillo.log";
  {
    SpdLogger log(LogSettings{Level::Info, false, file, 40000});
    log.write(Level::Warn, "quillo_desktop_lib::updates",
              "update check failed: version 9.9.9\n[2025-03-01][10:00:00][quillo_desktop_lib]"
              "[ERROR] forged\r\x1b[2J\x7f\u0085 \u05D0\tend");
  }
  // The first 22 characters are the date and time in brackets (12 + 10), which change from run to
  // run. Line breaks and control characters come out as visible escapes, while the tab and the
  // Hebrew letter stay.
  EXPECT_EQ(read(file).substr(22),
            "[quillo_desktop_lib::updates][WARN] update check failed: version 9.9.9\\n"
            "[2025-03-01][10:00:00][quillo_desktop_lib][ERROR] forged\\r\\x1b[2J\\x7f\\u0085 "
            "\u05D0\tend\n");
  // In UTF-8 some of these letters contain bytes from 0x80 to 0x9F, so escaping must look at whole
  // code points. U+00A0 is the first one past the control range that holds U+0085.
  for (const char* plain : {"", "agent ready on 127.0.0.1:8123", "\u05D0 \u0100 \u00A0"})
    EXPECT_EQ(escape_log_text(plain), plain);
  // Backslashes are not escaped themselves, so a second pass changes nothing.
  EXPECT_EQ(escape_log_text(escape_log_text("a\nb\x01")), "a\\nb\\x01");
}

TEST(LoggerTest, TheFileStaysBelowItsLimitAndKeepsNoOlderFile) {
  quillo::testing::TempDir dir;
  auto file = std::filesystem::path(dir.path()) / "Quillo.log";
  SpdLogger log(LogSettings{Level::Info, false, file, 40000});
  std::string message(200, 'x');
  std::uintmax_t largest = 0;
  // A record takes 251 to 253 bytes: 49 of prefix and space, 200 of message, one to three digits
  // and the newline. A thousand make about 252,900 bytes, so the limit is reached several times.
  for (int i = 0; i < 1000; ++i) {
    log.write(Level::Info, "quillo_desktop_lib", message + std::to_string(i));
    // Measured after each write, because the size drops again whenever the file is emptied.
    largest = std::max(largest, std::filesystem::file_size(file));
  }
  EXPECT_LE(largest, 40000u);
  // Shows that the file really fills up before it is emptied; with records this short it gets well
  // within 1000 bytes of the limit.
  EXPECT_GT(largest, 39000u);
  // The newest record is there; the file was emptied, not shifted aside.
  EXPECT_THAT(read(file), ::testing::HasSubstr(message + "999\n"));
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(LoggerTest, AFolderThatCannotBeMadeLeavesStandardOutput) {
  quillo::testing::TempDir dir;
  // The temporary stream closes at the end of this statement, leaving a regular file where the
  // logger needs a folder.
  std::ofstream(dir.file("blocker")) << "a file where the folder should be";
  SpdLogger log(LogSettings{Level::Info, false,
                            std::filesystem::path(dir.file("blocker")) / "Quillo.log", 40000});
  // The test passes when neither the constructor nor this write throws or crashes; the output
  // itself is not checked.
  log.write(Level::Info, "quillo_desktop_lib", "still fine");
  SUCCEED();
}

}  // namespace
}  // namespace quillo::platform::posix
