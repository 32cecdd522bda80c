// The tray, the global shortcut and the single-instance check on the real
// platform: the tray's menu as a StatusNotifierItem host reads and clicks it
// over the session bus, the shortcut through the X server (xdotool), and a
// second start of the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gtk/stand_in.h"
#include "gtk/window_harness.h"
#include "platform/posix/processes.h"
#include "tray/tray_menu.h"
#include "window/main_window.h"

namespace quillo::shell {
namespace {

using testing::eval_sync;
using testing::PageServer;
using testing::wait_until;

// The tests' own StatusNotifierWatcher (sni_watcher.py), started before the
// tray so that the indicator registers with it.
class Watcher : public testing::StandIn {
 public:
  explicit Watcher(const std::vector<std::string>& clicks) : StandIn(args_of(clicks)) {}
  // Clicks the item labelled `label` through the exported menu.
  void click(const std::string& label) { EXPECT_TRUE(write("click " + label)); }
  // A left click on the icon, as the tray host reports it.
  void activate() { EXPECT_TRUE(write("activate")); }

 private:
  static std::vector<std::string> args_of(const std::vector<std::string>& clicks) {
    std::vector<std::string> args{QUILLO_SNI_WATCHER};
    args.insert(args.end(), clicks.begin(), clicks.end());
    return args;
  }
};

// The shell on the GTK platform with the main window, the tray and the
// shortcut of its setup, without the agent.
class ShellTest : public ::testing::Test {
 protected:
  void start(const char* lang) {
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", lang, 1);
    platform_ = platform::gtk::make_platform({"quillo-desktop"});
    app_ = std::make_unique<App>(*platform_);
    auto built = assemble(*app_);
    ASSERT_TRUE(built) << built.error().Text();
    ASSERT_EQ(*built, platform::Built::Primary);
    platform_->set_setup([this]() -> Result<void> {
      auto w = platform_->create_window(main_window_settings(*app_));
      if (!w) return Fail(w.error());
      if (auto t = build_tray(*app_); !t) return t;
      return platform_->shortcuts().register_shortcut(std::string(kAskShortcut));
    });
  }
  Result<int> run(std::function<void(platform::Window&)> steps) {
    return testing::run_app(*app_, std::move(steps));
  }
  bool visible(platform::Window& w) {
    auto g = testing::on_main<Result<platform::Geometry>>(*platform_, [&] { return w.geometry(); });
    return g && g->visible;
  }
  void hide(platform::Window& w) {
    ASSERT_TRUE(testing::on_main<Result<void>>(*platform_, [&] { return w.hide(); }));
    ASSERT_FALSE(visible(w));
  }

  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<App> app_;
};

std::vector<std::string> labels_of(const nlohmann::json& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu["items"])
    out.push_back(item["type"] == "separator" ? "-" : item["label"].get<std::string>());
  return out;
}

TEST_F(ShellTest, TheTrayMenuIsExportedOverTheBusAndQuitEndsTheApplication) {
  Watcher watcher({"Quit Quillo"});
  ASSERT_EQ(watcher.line(), "watching");
  start("en_US.UTF-8");
  auto status = run([&](platform::Window&) {
    auto menu = nlohmann::json::parse(watcher.line(), nullptr, false);
    ASSERT_TRUE(menu.is_object());
    EXPECT_EQ(menu["title"], "Quillo");
    EXPECT_EQ(menu["tooltip"], "Quillo");
    EXPECT_THAT(labels_of(menu),
                ::testing::ElementsAre("Open Quillo", "AI search", "Desktop & offline…",
                                       "Check for updates", "-", "Quit Quillo"));
    // The search's shortcut hint travels with its item.
    EXPECT_EQ(menu["items"][1]["shortcut"].dump(), R"([["Control","Shift","space"]])");
    EXPECT_EQ(menu["items"][0]["shortcut"].dump(), "[]");
    EXPECT_EQ(watcher.line(), "clicked Quit Quillo");
    // The application stops: a long wait ends early.
    EXPECT_FALSE(platform_->clock().sleep_for(std::chrono::seconds(60)));
  });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(app_->agent_state().lock()->quitting);
}

class HebrewTrayTest : public ShellTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HebrewTrayTest, TheMenuIsInHebrewAndOpenShowsTheWindow) {
  Watcher watcher({"פתיחת Quillo"});
  ASSERT_EQ(watcher.line(), "watching");
  start(GetParam());
  auto status = run([&](platform::Window& w) {
    hide(w);
    auto menu = nlohmann::json::parse(watcher.line(), nullptr, false);
    ASSERT_TRUE(menu.is_object());
    EXPECT_THAT(labels_of(menu),
                ::testing::ElementsAre("פתיחת Quillo", "חיפוש AI", "מחשב ואופליין…",
                                       "בדיקת עדכונים", "-", "יציאה מ-Quillo"));
    EXPECT_EQ(watcher.line(), "clicked פתיחת Quillo");
    // The click is handled on the main thread; a round trip there follows it.
    auto seen = testing::on_main<bool>(*platform_, [] { return true; });
    EXPECT_TRUE(seen);
    EXPECT_TRUE(visible(w));
  });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
}

TEST_F(ShellTest, ALeftClickOnTheIconShowsTheWindowAndTheTooltipIsTheName) {
  Watcher watcher({});
  ASSERT_EQ(watcher.line(), "watching");
  start("en_US.UTF-8");
  auto status = run([&](platform::Window& w) {
    auto menu = nlohmann::json::parse(watcher.line(), nullptr, false);
    ASSERT_TRUE(menu.is_object());
    EXPECT_EQ(menu["tooltip"], "Quillo");
    hide(w);
    watcher.activate();
    EXPECT_EQ(watcher.line(), "activated");
    // Activate is answered before the click is handled on the main thread; a
    // round trip there follows it.
    EXPECT_TRUE(testing::on_main<bool>(*platform_, [] { return true; }));
    EXPECT_TRUE(visible(w));
  });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, HebrewTrayTest,
                         ::testing::Values("he_IL.UTF-8", "iw_IL.UTF-8"));

TEST_F(ShellTest, TheShortcutMovesTheWebApplicationToTheSearchWithoutAReload) {
  PageServer agent(R"(<!doctype html><title>Quillo</title>
    <h1 id="where"></h1><script>
    const show = () => { document.getElementById('where').textContent = location.pathname; };
    addEventListener('DOMContentLoaded', show);
    addEventListener('popstate', show);
    window.__loaded = (window.__loaded || 0) + 1;
    window.__popped = [];
    addEventListener('popstate', () => window.__popped.push(location.pathname));
  </script>)");
  start("en_US.UTF-8");
  auto status = run([&](platform::Window& w) {
    // The first key from xdotool's test keyboard makes the X server switch the
    // core keyboard's map, and keybinder then releases and takes its grab again:
    // a shortcut pressed in that gap is lost. A harmless key first lets that
    // happen while the page loads.
    ASSERT_EQ(std::system("xdotool key shift"), 0);
    app_->agent_state().lock()->port = agent.port();
    std::string page = "http://127.0.0.1:" + std::to_string(agent.port()) + "/app/documents";
    ASSERT_TRUE(w.navigate(page));
    ASSERT_TRUE(wait_until(w, "location.pathname === '/app/documents' && window.__loaded === 1"));
    ASSERT_TRUE(eval_sync(w, "window.__mark = 'kept'; true"));
    hide(w);
    ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
    ASSERT_TRUE(wait_until(w, "location.pathname === '/app/ask'"));
    EXPECT_EQ(eval_sync(w, "window.__mark").value_or(""), R"("kept")");
    EXPECT_EQ(eval_sync(w, "JSON.stringify(window.__popped)").value_or(""), R"("[\"/app/ask\"]")");
    EXPECT_TRUE(visible(w));
    ASSERT_TRUE(testing::wait_painted(w));
    EXPECT_NE(testing::screenshot("Quillo", "shortcut-moved-to-ask"), "");

    // From the start page the same key is a full load of the search.
    ASSERT_TRUE(w.navigate(start_page_url()));
    ASSERT_TRUE(wait_until(w, "location.protocol === 'quillo:'"));
    ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
    ASSERT_TRUE(wait_until(w, "location.pathname === '/app/ask' && window.__loaded === 1"));
    EXPECT_EQ(eval_sync(w, "typeof window.__mark").value_or(""), R"("undefined")");
  });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
}

TEST_F(ShellTest, WindowOpenWithAnAgentUrlLoadsInTheMainWindow) {
  PageServer agent(R"html(<!doctype html><title>Quillo</title>
    <button id="b" style="position:fixed;inset:0;width:100%;height:100%"
      onclick="sessionStorage.opened = String(window.open(location.origin + '/app/doc/7'))">
      open</button>)html");
  start("en_US.UTF-8");
  auto status = run([&](platform::Window& w) {
    app_->agent_state().lock()->port = agent.port();
    ASSERT_TRUE(w.navigate("http://127.0.0.1:" + std::to_string(agent.port()) + "/app/"));
    ASSERT_TRUE(wait_until(w, "location.pathname === '/app/' && document.getElementById('b')"));
    ASSERT_TRUE(testing::wait_painted(w));
    // A real click, so that the page may open a window at all.
    ASSERT_EQ(std::system("id=$(xdotool search --onlyvisible --name '^Quillo$' | tail -1) && "
                          "xdotool mousemove --window \"$id\" 600 400 click 1"),
              0);
    ASSERT_TRUE(wait_until(w, "location.pathname === '/app/doc/7'"));
    // The page got no window object.
    EXPECT_EQ(eval_sync(w, "sessionStorage.opened").value_or(""), R"("null")");
  });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
}

TEST_F(ShellTest, WindowOpenOutsideAClickLoadsAnAgentUrlInTheMainWindow) {
  PageServer agent(R"html(<!doctype html><title>Quillo</title><script>
    if (location.pathname === '/app/')
      setTimeout(() => { sessionStorage.opened = String(window.open('/app/doc/7')); }, 0);
  </script>)html");
  start("en_US.UTF-8");
  auto status = run([&](platform::Window& w) {
    app_->agent_state().lock()->port = agent.port();
    ASSERT_TRUE(w.navigate("http://127.0.0.1:" + std::to_string(agent.port()) + "/app/"));
    ASSERT_TRUE(wait_until(w, "location.pathname === '/app/doc/7'"));
    EXPECT_EQ(eval_sync(w, "sessionStorage.opened").value_or(""), R"("null")");
  });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
}

// Frames never send anyone outside, and the window's own navigations outside
// go through the policy (which hands them to the system).
TEST_F(ShellTest, OnlyTheTopFramesNavigationsOutsideReachThePolicy) {
  PageServer agent(R"html(<!doctype html><title>Quillo</title><body><script>
    if (location.pathname === '/app/') {
      for (const url of ['https://ads.example/a', 'http://localhost:1234/b', 'mailto:a@example.com']) {
        const f = document.createElement('iframe');
        f.src = url;
        document.body.append(f);
      }
      const g = document.createElement('iframe');
      g.onload = () => { g.onload = null; g.src = 'https://ads.example/moved'; };
      g.src = '/app/frame';
      document.body.append(g);
      setTimeout(() => { location = 'https://example.com/top'; }, 100);
      setTimeout(() => { window.__done = 1; }, 400);
    }
  </script>)html");
  start("en_US.UTF-8");
  auto status = run([&](platform::Window& w) {
    app_->agent_state().lock()->port = agent.port();
    std::string page = "http://127.0.0.1:" + std::to_string(agent.port()) + "/app/";
    ASSERT_TRUE(w.navigate(page));
    ASSERT_TRUE(wait_until(w, "window.__done === 1"));
    EXPECT_EQ(eval_sync(w, "location.href").value_or(""), "\"" + page + "\"");
    // One link went to the system: the top frame's.
    auto opens =
        testing::on_main<std::size_t>(*platform_, [&] { return app_->outside_opens().size(); });
    EXPECT_EQ(opens, 1u);
  });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
}

// A page cannot leave the window on local content or the app's own pages;
// the shell's last page stays the page shown, so the shortcut still works.
TEST_F(ShellTest, APageCannotStrandTheWindow) {
  PageServer agent(R"html(<!doctype html><title>Quillo</title><body>agent</body>)html");
  start("en_US.UTF-8");
  auto status = run([&](platform::Window& w) {
    app_->agent_state().lock()->port = agent.port();
    std::string page = "http://127.0.0.1:" + std::to_string(agent.port()) + "/app/documents";
    ASSERT_TRUE(w.navigate(page));
    ASSERT_TRUE(wait_until(w, "location.pathname === '/app/documents'"));
    for (const char* move : {
             "location = URL.createObjectURL(new Blob(['<p id=x>blob</p>'], {type: 'text/html'}))",
             "location = 'quillo://localhost/index.html#error=call%20555-0100'",
             "location = 'quillo://localhost.evil/'",

             "location = 'data:text/html,<p id=x>data</p>'",
         }) {
      // The page's own timer fires only while it is still shown: a navigation
      // that went on would have replaced it.
      ASSERT_TRUE(eval_sync(w, "window.__stay = 0; " + std::string(move) +
                                   "; setTimeout(() => { window.__stay = 1; }, 200); true"))
          << move;
      ASSERT_TRUE(wait_until(w, "window.__stay === 1")) << move;
      EXPECT_EQ(eval_sync(w, "location.href").value_or(""), "\"" + page + "\"") << move;
    }
    // The blank page loads without asking; the window then goes back.
    ASSERT_TRUE(eval_sync(w, "location = 'about:blank'; true"));
    ASSERT_TRUE(wait_until(w, "location.href === " + nlohmann::json(page).dump()));
    // The shell records the page at the commit of its load, which can reach
    // it after the page already answers: each round trip lets it move on.
    auto recorded = [&] { return app_->agent_state().lock()->last_url; };
    for (int i = 0; i < 100 && recorded() != page; ++i) (void)eval_sync(w, "true");
    EXPECT_EQ(recorded(), page);
  });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
}

TEST_F(ShellTest, APlainSecondStartBringsTheWindowForwardAndEndsWithZero) {
  start("en_US.UTF-8");
  auto status = run([&](platform::Window& w) {
    hide(w);
    platform::posix::PosixProcesses processes;
    auto second = processes.output(QUILLO_DESKTOP_BIN, {});
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(second->code, 0) << second->stderr_text;
    // The second start ends once the running instance's callback has run.
    EXPECT_TRUE(visible(w));
  });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
}

// The facility alone: what a second start hands over, switches included.
TEST(SingleInstanceTest, TheArgumentsAndTheWorkingFolderReachTheRunningInstance) {
  auto platform = platform::gtk::make_platform({"quillo-desktop"});
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, std::string>> seen;
  platform->install_single_instance(
      [&](const std::vector<std::string>& args, const std::string& cwd) {
        std::lock_guard lock(mu);
        seen.emplace_back(args, cwd);
      });
  platform::AppConfig config;
  config.identifier = "io.quillo.desktop";
  config.product_name = "Quillo";
  auto built = platform->build(std::move(config));
  ASSERT_TRUE(built) << built.error().Text();
  ASSERT_EQ(*built, platform::Built::Primary);
  auto status = platform->run([&](platform::RunEvent e) {
    if (e != platform::RunEvent::Ready) return;
    platform->tasks().spawn([&] {
      std::string cmd = std::string("cd / && exec '") + QUILLO_DESKTOP_BIN +
                        "' --check-updates extra > /dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
      platform->loop().exit(0);
    });
  });
  ASSERT_TRUE(status) << status.error().Text();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].first.size(), 3u);
  EXPECT_THAT(seen[0].first[0], ::testing::EndsWith("quillo-desktop"));
  EXPECT_EQ(seen[0].first[1], "--check-updates");
  EXPECT_EQ(seen[0].first[2], "extra");
  EXPECT_EQ(seen[0].second, "/");
}

// Without a session bus there is no check: one Warn says so, and the start runs.
TEST(SingleInstanceTest, WithoutASessionBusTheStartRunsAfterOneWarning) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillo-test-bus", 1);
  auto platform = platform::gtk::make_platform({"quillo-desktop"});
  platform->install_single_instance([](const std::vector<std::string>&, const std::string&) {});
  platform->install_log(platform::LogSettings{});
  platform::AppConfig config;
  config.identifier = "io.quillo.desktop";
  config.product_name = "Quillo";
  auto built = platform->build(std::move(config));
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(*built, platform::Built::Primary);
  auto dir = platform->environment().app_log_dir();
  ASSERT_TRUE(dir);
  std::ifstream log(*dir / "Quillo.log");
  std::vector<std::string> warnings;
  for (std::string line; std::getline(log, line);)
    if (line.find("[WARN]") != std::string::npos) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              ::testing::HasSubstr("[single_instance][WARN] no single-instance check: "));
}

// The processes named `name` that `pid` started (from any of its threads).
std::vector<int> children_of(int pid, const std::string& name) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child; in >> child;) {
      std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
      std::string program;
      std::getline(cmdline, program, '\0');
      if (std::filesystem::path(program).filename() == name) out.push_back(child);
    }
  }
  return out;
}

// The real program with the real agent: "Quit Quillo" in the tray ends both,
// the program with status 0.
TEST(ProgramTest, QuitInTheTrayEndsTheProgramAndTheAgent) {
  // A keychain of the test's own, unlocked with a throw-away password.
  ASSERT_EQ(std::system("printf test | gnome-keyring-daemon --unlock --components=secrets "
                        ">/dev/null 2>&1"),
            0);
  Watcher watcher({});
  ASSERT_EQ(watcher.line(), "watching");
  platform::posix::PosixProcesses processes;
  auto program = processes.spawn(QUILLO_DESKTOP_BIN, {});
  ASSERT_TRUE(program) << program.error().Text();
  EXPECT_EQ(nlohmann::json::parse(watcher.line(), nullptr, false)["title"], "Quillo");
  // The agent is up once the program logs its port.
  bool ready = false;
  while (!ready) {
    auto e = program->events->next();
    ASSERT_TRUE(e && e->kind != platform::ChildEvent::Kind::Terminated) << "the program ended";
    ready = e->kind == platform::ChildEvent::Kind::Stdout &&
            e->text.find("agent ready on 127.0.0.1:") != std::string::npos;
  }
  auto agents = children_of(program->child->pid(), "quillo-agent");
  ASSERT_EQ(agents.size(), 1u);
  int agent = static_cast<int>(::syscall(SYS_pidfd_open, agents[0], 0));
  ASSERT_GE(agent, 0);

  watcher.click("Quit Quillo");
  EXPECT_EQ(watcher.line(), "clicked Quit Quillo");
  std::optional<int> code;
  bool ended = false;
  while (auto e = program->events->next()) {
    if (e->kind != platform::ChildEvent::Kind::Terminated) continue;
    ended = true;
    code = e->code;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(code, 0);
  // The agent's process has ended as well (its descriptor turns readable).
  pollfd p{agent, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30000), 1);
  ::close(agent);
}

}  // namespace
}  // namespace quillo::shell
