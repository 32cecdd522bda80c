// An update from end to end: the shell of version 0.1.11, installed in a folder
// of the test's own with the real agent beside it, started with
// --install-update while the agent's server (a release server on loopback)
// offers 0.1.12, signed with the test build's key. It downloads, verifies,
// swaps the folder, restarts as 0.1.12, and that start shows the notice
// "Version 0.1.12 is installed." once (a notification server stand-in on the
// test's bus reports what it got).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gtk/stand_in.h"
#include "platform/posix/processes.h"
#include "posix/release_server.h"
#include "posix/signing.h"
#include "support/temp_dir.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;
using quillo::testing::base64;
using quillo::testing::read_whole;
using quillo::testing::ReleaseServer;
using quillo::testing::run_command;
using quillo::testing::StandIn;
using quillo::testing::TempDir;

const fs::path kBuilds = QUILLO_UPDATE_E2E;

// An installed folder of the shell of `version`: the program and the agent.
void install_folder(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir);
  fs::copy_file(kBuilds / ("quillo-desktop-" + version), dir / "quillo-desktop",
                fs::copy_options::overwrite_existing);
  fs::create_symlink(QUILLO_AGENT_PROGRAM, dir / "quillo-agent");
}

// The shell's standard output, line by line.
class Shell {
 public:
  Shell(const fs::path& program, std::vector<std::string> args) {
    auto spawned = processes_.spawn(program, std::move(args));
    if (!spawned) {
      ADD_FAILURE() << spawned.error().Text();
      return;
    }
    child_ = std::move(spawned->child);
    events_ = std::move(spawned->events);
  }
  ~Shell() {
    if (child_) (void)child_->kill();
    while (events_ && events_->next()) {
    }
  }
  // Reads lines until one contains `text`; false when the shell ended first.
  bool wait_for(const std::string& text) {
    while (events_) {
      auto e = events_->next();
      if (!e || e->kind == platform::ChildEvent::Kind::Terminated) return false;
      if (e->kind == platform::ChildEvent::Kind::Stderr) {
        std::fprintf(stderr, "shell: %s\n", e->text.c_str());
        continue;
      }
      lines.push_back(e->text);
      if (e->text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;

 private:
  platform::posix::PosixProcesses processes_;
  std::unique_ptr<platform::Child> child_;
  std::unique_ptr<platform::ChildEvents> events_;
};

TEST(UpdateEndToEndTest, InstallsTheSignedNextVersionRestartsAndSaysSoOnce) {
  ASSERT_EQ(std::system("printf test | gnome-keyring-daemon --unlock --components=secrets "
                        ">/dev/null 2>&1"),
            0);
  TempDir dir;
  fs::path installed = fs::path(dir.path()) / "opt" / "quillo";
  install_folder(installed, "0.1.11");

  // The package of 0.1.12 and its signature, naming the version.
  fs::path pkg_dir = fs::path(dir.path()) / "pkg";
  install_folder(pkg_dir, "0.1.12");
  std::string pkg = dir.file("quillo-0.1.12.tar.gz");
  run_command("tar -cf - -C " + pkg_dir.string() + " . | gzip -1 > " + pkg);
  run_command(
      "minisign -S -s " + (kBuilds / "update.key").string() + " -m " + pkg +
      " -t \"$(printf 'timestamp:0\\tfile:quillo-0.1.12.tar.gz\\tversion:0.1.12')\" > /dev/null");
  std::string signature = base64(read_whole(pkg + ".minisig"));

  ReleaseServer server;
  nlohmann::json description = {{"version", "0.1.12"},
                                {"notes", "Faster search"},
                                {"pub_date", "2025-03-01T10:00:00Z"},
                                {"url", server.url("/packages/quillo-0.1.12.tar.gz")},
                                {"signature", signature}};
  server.answer("/desktop/update/linux/x86_64/0.1.11", {.body = description.dump()});
  server.answer("/packages/quillo-0.1.12.tar.gz",
                {.body = read_whole(pkg), .content_type = "application/octet-stream"});

  // The agent's settings name the release server as its document server.
  fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "io.quillo.desktop";
  fs::create_directories(data / "agent");
  std::ofstream(data / "agent" / "config.json")
      << nlohmann::json({{"server", server.url("")}, {"connected", true}}).dump();

  StandIn notifications({QUILLO_NOTIFICATION_SERVER});
  ASSERT_EQ(notifications.line(), "serving");
  // A tray host for the shell's tray icon.
  StandIn tray({QUILLO_SNI_WATCHER});
  ASSERT_EQ(tray.line(), "watching");

  Shell shell(installed / "quillo-desktop", {"--install-update"});
  ASSERT_TRUE(shell.wait_for("update installed; restarting"))
      << ::testing::PrintToString(shell.lines);
  EXPECT_THAT(shell.lines, ::testing::Contains(::testing::HasSubstr("update available: 0.1.12")));
  EXPECT_THAT(shell.lines, ::testing::Contains(::testing::HasSubstr("installing update 0.1.12")));

  // The check's notice, then the one of the restarted shell.
  auto found = nlohmann::json::parse(notifications.line());
  EXPECT_EQ(found["summary"], "A new version of Quillo");
  auto updated = nlohmann::json::parse(notifications.line());
  EXPECT_EQ(updated["summary"], "Quillo was updated");
  EXPECT_EQ(updated["body"], "Version 0.1.12 is installed.");

  // The folder now holds 0.1.12, nothing was left beside it, the marker is gone.
  EXPECT_EQ(read_whole(installed / "quillo-desktop"),
            read_whole(kBuilds / "quillo-desktop-0.1.12"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(installed.parent_path()))
    beside.push_back(e.path().filename().string());
  EXPECT_THAT(beside, ::testing::ElementsAre("quillo"));
  EXPECT_FALSE(fs::exists(data / "updated-to"));
  // The restarted shell runs its agent again.
  EXPECT_TRUE(shell.wait_for("agent ready on 127.0.0.1:")) << ::testing::PrintToString(shell.lines);
}

}  // namespace
}  // namespace quillo::shell
