// Development mode: no shell, a cache key of its own in dev-cache.key, an
// enter address on standard error.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "support/files.h"

namespace quillo::agent::testing {

using quillo::testing::readFile;
namespace {

// Without a session bus the key can only be guarded by the file's mode (the
// keychain form is tested with the protection layer); the test must not touch
// the keychain of whoever runs it either.
const SpawnOptions kNoBus{.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}};

struct DevRun {
  int port = 0;
  std::string secret;
  std::string log;
};

DevRun runDev(const std::string& dataDir) {
  DevRun out;
  AgentProcess p({"--dev", "--data-dir", dataDir}, kNoBus);
  // Standard input stays open and unread: only a signal stops this agent.
  auto ready = p.readReady();
  out.port = ready.value("port", 0);
  std::regex open("\nOpen: http://127\\.0\\.0\\.1:([0-9]+)/__desktop/enter\\?k=([0-9a-f]{48})\n\n");
  std::string log =
      p.waitStderrFor([&](const std::string& t) { return std::regex_search(t, open); });
  std::smatch m;
  EXPECT_TRUE(std::regex_search(log, m, open)) << log;
  if (!m.empty()) {
    EXPECT_EQ(std::stoi(m[1].str()), out.port);
    out.secret = m[2].str();
  }
  // The address admits one browser, once.
  auto r = request(out.port, "GET", "/__desktop/enter?k=" + out.secret);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(request(out.port, "GET", "/__desktop/enter?k=" + out.secret).status, 403);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.stderrText();
  out.log = p.stderrText();
  return out;
}

TEST(DevModeTest, KeepsItsOwnProtectedKey) {
  ScopedDir dir;
  std::string data = dir.file("a/b/data");  // parents made too
  DevRun first = runDev(data);
  std::string keyFile = data + "/dev-cache.key";
  std::string sealed = readFile(keyFile);
  EXPECT_TRUE(sealed.starts_with("quillo-protected v1 file-permissions\n")) << sealed;
  EXPECT_TRUE(sealed.ends_with("\n"));
  EXPECT_EQ(sealed.find("AGE-SECRET-KEY"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(first.log.find("dev-cache.key is protected by file permissions only"),
            std::string::npos)
      << first.log;

  // The next run opens the same key: the store keeps its key check (another
  // key would have wiped the cache and written a new one).
  std::string check = readFile(data + "/cache/.key-check");
  ASSERT_FALSE(check.empty());
  DevRun second = runDev(data);
  EXPECT_EQ(readFile(keyFile), sealed);
  EXPECT_EQ(readFile(data + "/cache/.key-check"), check);
  EXPECT_NE(second.secret, first.secret);
  EXPECT_EQ(second.port, first.port);
}

TEST(DevModeTest, UnreadableKeyFileStopsTheStart) {
  ScopedDir dir;
  std::filesystem::create_directories(dir.file("data"));
  std::ofstream(dir.file("data/dev-cache.key")) << "AGE-SECRET-KEY-1PLAIN\n";
  AgentProcess p({"--dev", "--data-dir", dir.file("data")}, kNoBus);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.stderrText().find("dev-cache.key: protected text: unknown form"), std::string::npos)
      << p.stderrText();
}

}  // namespace
}  // namespace quillo::agent::testing
