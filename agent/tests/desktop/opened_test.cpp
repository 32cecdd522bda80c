#include "agent/desktop/opened.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "support/temp_dir.h"

namespace quillo::agent {
namespace {

using quillo::testing::TempDir;

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(SafeName, ForbiddenCharactersEndsAndLength) {
  const std::string x196(196, 'x');
  const std::string he(130, 'a');
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {" . .. . ", "document"},
      {"", "document"},
      {"a:b?c\td.pdf", "a_b_c_d.pdf"},
      {"<>:\"/\\|?*", "_________"},
      {"  name.pdf. ", "name.pdf"},
      {"\xff.txt", "\xef\xbf\xbd.txt"},
      {"\u00a0spaced\u2003", "spaced"},
      {x196 + ".abc", std::string(116, 'x') + ".abc"},
      {std::string(120, 'y'), std::string(120, 'y')},
      {"a." + std::string(200, 'b'), "a." + std::string(118, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;

  // Characters, not bytes, are counted.
  std::string hebrew;
  for (int i = 0; i < 130; ++i) hebrew += "\u05d0";
  std::string got = safeName(hebrew + ".pdf");
  EXPECT_EQ(codePoints(got), 120u);
  EXPECT_TRUE(got.ends_with("\u05d0.pdf"));
}

TEST(SafeName, AtMost255BytesCutBetweenCharacters) {
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string han = "\u6587";        // three bytes
  const std::string emoji = "\U0001F4C4";  // four bytes
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      // 120 characters of three bytes: 84 of them and ".pdf" make 256 bytes, 83 fit.
      {times(han, 120) + ".pdf", times(han, 83) + ".pdf"},
      {times(emoji, 120) + ".docx", times(emoji, 62) + ".docx"},
      // Within both limits: unchanged.
      {times(han, 85), times(han, 85)},
      // Two-byte characters and one-byte ones mixed: cut at a character.
      {"a" + times("\u05d0", 130) + ".txt", "a" + times("\u05d0", 115) + ".txt"},
      // An extension that alone is too long is cut like the rest.
      {"x." + times(han, 100), "x." + times(han, 84)},
  };
  for (const auto& c : cases) {
    std::string got = safeName(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), 255u);
    EXPECT_LE(codePoints(got), 120u);
  }
  // The file system takes it.
  TempDir dir;
  std::string name = safeName(times(emoji, 120) + ".pdf");
  int fd = ::open((dir.path() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) ::close(fd);
}

void touchAgo(const std::string& path, Time now, std::chrono::seconds ago) {
  std::filesystem::create_directories(path);
  std::ofstream(path + "/copy.pdf") << "x";
  const std::int64_t t = now.UnixSeconds() - ago.count();
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CleanOpened, RemovesCopiesOlderThanAnHour) {
  TempDir dir;
  const Time now = Time::FromUnixSeconds(2'000'000'000);
  const std::string opened = dir.path() + "/opened/";
  touchAgo(opened + "0000000000000001", now, std::chrono::hours(2));
  touchAgo(opened + "0000000000000002", now, std::chrono::minutes(10));
  touchAgo(opened + "0000000000000003", now, std::chrono::hours(1));

  // A file system that fails leaves everything as it was.
  FaultEnv faulty;
  faulty.failAt(1);
  cleanOpened(faulty, dir.path(), now);
  EXPECT_TRUE(std::filesystem::exists(opened + "0000000000000001"));

  cleanOpened(Env::Posix(), dir.path(), now);
  EXPECT_FALSE(std::filesystem::exists(opened + "0000000000000001"));
  EXPECT_TRUE(std::filesystem::exists(opened + "0000000000000002/copy.pdf"));
  EXPECT_TRUE(std::filesystem::exists(opened + "0000000000000003"));

  cleanOpened(Env::Posix(), dir.path() + "/missing", now);  // nothing to do
}

// Ticks as often as the test says, then ends.
class CountedTicker : public Ticker {
 public:
  explicit CountedTicker(int n, std::function<void()> before = {})
      : left_(n), before_(std::move(before)) {}
  bool next(const Context&) override {
    if (left_ == 0) return false;
    --left_;
    if (before_) before_();
    return true;
  }

 private:
  int left_;
  std::function<void()> before_;
};

TEST(CleanOpened, ARunningAgentRemovesCopiesOnceTheyHaveHadTheirHour) {
  TempDir dir;
  Time now = Time::FromUnixSeconds(2'000'000'000);
  const std::string copy = dir.path() + "/opened/0000000000000001";
  touchAgo(copy, now, std::chrono::minutes(50));
  std::vector<bool> present;
  // Each tick is ten minutes later; what was there before it is noted.
  CountedTicker ticks(3, [&] {
    present.push_back(std::filesystem::exists(copy));
    now = now + std::chrono::minutes(10);
  });
  keepOpenedClean(Context::Background(), Env::Posix(), dir.path(), ticks, [&] { return now; });
  // At 60 minutes it stays, at 70 it is gone.
  EXPECT_EQ(present, (std::vector<bool>{true, true, false}));
}

// A stand-in for the desktop's opener that reports its arguments through a
// named pipe, so the test waits for the program itself.
class OpenWithSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo = dir.path() + "/args";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string script = dir.path() + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << fifo << "'\n";
    ::chmod(script.c_str(), 0700);
    if (const char* p = ::getenv("PATH")) oldPath = p;
    ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }

  TempDir dir;
  std::string fifo, oldPath;
};

TEST_F(OpenWithSystem, PassesTheAbsolutePathAsOneArgument) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = openWithSystem("-a name; rm x.pdf");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r) << r.error().Text();
  std::ifstream in(fifo);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, dir.path() + "/-a name; rm x.pdf");
}

TEST_F(OpenWithSystem, AnOpenerThatCannotStartIsAnError) {
  ::setenv("PATH", "/nonexistent", 1);
  auto r = openWithSystem("/tmp/x.pdf");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("start xdg-open"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace quillo::agent
