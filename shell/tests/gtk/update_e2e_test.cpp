// An update from end to end: the shell of version 0.1.11, installed in a folder
// of the test's own with the real agent beside it, while the agent's server (a
// release server on loopback) offers 0.1.12, signed with the test build's key.
// Started with --install-update, or with --check-updates and then "Update now"
// clicked in the window's update banner, it downloads, verifies, swaps the
// folder, restarts as 0.1.12, and that start shows the notice "Version 0.1.12
// is installed." once (a notification server stand-in on the test's bus
// reports what it got).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gtk/stand_in.h"
#include "gtk/window_harness.h"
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
using quillo::testing::screenshot;
using quillo::testing::StandIn;
using quillo::testing::TempDir;

const fs::path kBuilds = QUILLO_UPDATE_E2E;

// An installed folder of the shell of `version`, as a package makes it: the
// program, the agent (a script that runs the build's, since a package's links
// stay inside its folder) and the list of both.
void install_folder(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir);
  fs::copy_file(kBuilds / ("quillo-desktop-" + version), dir / "quillo-desktop",
                fs::copy_options::overwrite_existing);
  std::ofstream(dir / "quillo-agent")
      << "#!/bin/sh\nexec '" << QUILLO_AGENT_PROGRAM << "' \"$@\"\n";
  fs::permissions(dir / "quillo-agent", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  std::ofstream(dir / ".quillo-files") << "quillo-desktop\nquillo-agent\n";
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
  ~Shell() { stop(); }
  // Kills it and waits until it has ended.
  void stop() {
    if (child_) (void)child_->kill();
    child_.reset();
    while (events_ && events_->next()) {
    }
    events_.reset();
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

// The centre of the window's "Update now": the update banner's primary
// button, the widest run of columns in the brand colour on the screen (the
// banner's badge, the only other such spot, is narrower). None while the
// banner does not offer it.
std::optional<std::pair<int, int>> find_update_now(const fs::path& shot) {
  std::string grab = "/usr/bin/import -window root -depth 8 ppm:" + shot.string() + " 2>/dev/null";
  if (std::system(grab.c_str()) != 0) return std::nullopt;
  std::string ppm = read_whole(shot);
  int w = 0, h = 0, max = 0, header = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &header) != 3 || max != 255)
    return std::nullopt;
  const auto* px = reinterpret_cast<const unsigned char*>(ppm.data()) + header + 1;
  if (ppm.size() < static_cast<std::size_t>(header + 1) + std::size_t(w) * h * 3)
    return std::nullopt;
  auto brand = [&](int x, int y) {
    const unsigned char* p = px + (std::size_t(y) * w + x) * 3;
    return std::abs(p[0] - 0x62) <= 3 && std::abs(p[1] - 0x47) <= 3 && std::abs(p[2] - 0xe9) <= 3;
  };
  std::vector<int> top(w, -1), bottom(w, -1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (brand(x, y)) {
        if (top[x] < 0) top[x] = y;
        bottom[x] = y;
      }
  int best_from = -1, best_to = -1;
  for (int x = 0; x < w;) {
    if (top[x] < 0) {
      ++x;
      continue;
    }
    int from = x;
    while (x < w && top[x] >= 0) ++x;
    if (x - from > best_to - best_from) best_from = from, best_to = x;
  }
  if (best_to - best_from < 60) return std::nullopt;
  int mid = (best_from + best_to) / 2;
  return std::pair{mid, (top[mid] + bottom[mid]) / 2};
}

class UpdateEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("printf test | gnome-keyring-daemon --unlock --components=secrets "
                          ">/dev/null 2>&1"),
              0);
    install_folder(installed_, "0.1.11");

    // The package of 0.1.12 and its signature, naming the version.
    fs::path pkg_dir = fs::path(dir_.path()) / "pkg";
    install_folder(pkg_dir, "0.1.12");
    std::string pkg = dir_.file("quillo-0.1.12.tar.gz");
    run_command("tar -cf - -C " + pkg_dir.string() + " . | gzip -1 > " + pkg);
    run_command(
        "minisign -S -s " + (kBuilds / "update.key").string() + " -m " + pkg +
        " -t \"$(printf 'timestamp:0\\tfile:quillo-0.1.12.tar.gz\\tversion:0.1.12')\" > /dev/null");
    std::string signature = base64(read_whole(pkg + ".minisig"));

    nlohmann::json description = {{"version", "0.1.12"},
                                  {"notes", "Faster search"},
                                  {"pub_date", "2025-03-01T10:00:00Z"},
                                  {"url", server_.url("/packages/quillo-0.1.12.tar.gz")},
                                  {"signature", signature}};
    server_.answer("/desktop/update/linux/x86_64/0.1.11", {.body = description.dump()});
    server_.answer("/desktop/update/linux/x86_64/0.1.12", {.status = 204});
    server_.answer("/packages/quillo-0.1.12.tar.gz",
                   {.body = read_whole(pkg), .content_type = "application/octet-stream"});
    // The web application's page, where the agent puts its update banner.
    server_.answer("/app/", {.body = "<!doctype html><html lang=\"en\"><head><title>Quillo</title>"
                                     "</head><body>The web application</body></html>",
                             .content_type = "text/html; charset=utf-8"});

    // The agent's settings name the release server as its document server.
    fs::create_directories(data_ / "agent");
    std::ofstream(data_ / "agent" / "config.json")
        << nlohmann::json({{"server", server_.url("")}, {"connected", true}}).dump();

    ASSERT_EQ(notifications_.line(), "serving");
    ASSERT_EQ(tray_.line(), "watching");
  }

  // The check's notice, then the one of the restarted shell, which runs 0.1.12
  // from the same folder with nothing left beside it; the marker is gone.
  void expect_installed_and_announced(Shell& shell) {
    auto found = nlohmann::json::parse(notifications_.line());
    EXPECT_EQ(found["summary"], "A new version of Quillo");
    auto updated = nlohmann::json::parse(notifications_.line());
    EXPECT_EQ(updated["summary"], "Quillo was updated");
    EXPECT_EQ(updated["body"], "Version 0.1.12 is installed.");

    EXPECT_EQ(read_whole(installed_ / "quillo-desktop"),
              read_whole(kBuilds / "quillo-desktop-0.1.12"));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(installed_.parent_path()))
      beside.push_back(e.path().filename().string());
    EXPECT_THAT(beside, ::testing::ElementsAre("quillo"));
    EXPECT_FALSE(fs::exists(data_ / "updated-to"));
    // The restarted shell runs its agent again.
    EXPECT_TRUE(shell.wait_for("agent ready on 127.0.0.1:"))
        << ::testing::PrintToString(shell.lines);
  }

  TempDir dir_;
  fs::path installed_ = fs::path(dir_.path()) / "opt" / "quillo";
  fs::path data_ = fs::path(std::getenv("XDG_DATA_HOME")) / "io.quillo.desktop";
  ReleaseServer server_;
  StandIn notifications_{{QUILLO_NOTIFICATION_SERVER}};
  // A tray host for the shell's tray icon.
  StandIn tray_{{QUILLO_SNI_WATCHER}};
};

TEST_F(UpdateEndToEndTest, InstallsTheSignedNextVersionRestartsAndSaysSoOnce) {
  Shell shell(installed_ / "quillo-desktop", {"--install-update"});
  ASSERT_TRUE(shell.wait_for("update installed; restarting"))
      << ::testing::PrintToString(shell.lines);
  EXPECT_THAT(shell.lines, ::testing::Contains(::testing::HasSubstr("update available: 0.1.12")));
  EXPECT_THAT(shell.lines, ::testing::Contains(::testing::HasSubstr("installing update 0.1.12")));
  expect_installed_and_announced(shell);
}

TEST_F(UpdateEndToEndTest, UpdateNowClickedInTheWindowInstallsRestartsAndSaysSoOnce) {
  Shell shell(installed_ / "quillo-desktop", {"--check-updates"});
  ASSERT_TRUE(shell.wait_for("update available: 0.1.12")) << ::testing::PrintToString(shell.lines);

  // The banner comes with the page's next look at the agent's status; then
  // the click goes through the X server as a user's would.
  fs::path shot = fs::path(dir_.path()) / "screen.ppm";
  std::optional<std::pair<int, int>> button;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !button && std::chrono::steady_clock::now() < end;) {
    // Each look is one screenshot; no fixed wait.
    button = find_update_now(shot);
  }
  EXPECT_NE(screenshot("Quillo", "update-e2e-banner-available"), "");
  ASSERT_TRUE(button) << "no update banner in the window";
  run_command("xdotool mousemove " + std::to_string(button->first) + " " +
              std::to_string(button->second) + " click 1");

  ASSERT_TRUE(shell.wait_for("update installed; restarting"))
      << ::testing::PrintToString(shell.lines);
  EXPECT_THAT(shell.lines, ::testing::Contains(::testing::HasSubstr("installing update 0.1.12")));
  expect_installed_and_announced(shell);
  // The restarted shell checked again and found itself up to date.
  EXPECT_TRUE(shell.wait_for("up to date")) << ::testing::PrintToString(shell.lines);

  // Once: a later start of 0.1.12 shows no notice.
  shell.stop();
  Shell again(installed_ / "quillo-desktop", {});
  ASSERT_TRUE(again.wait_for("agent ready on 127.0.0.1:")) << ::testing::PrintToString(again.lines);
  EXPECT_THAT(notifications_.rest(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quillo::shell
