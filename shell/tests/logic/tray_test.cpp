// The tray menu, its language, the icon's clicks, the shortcut and a second
// start, against the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logic/shell_fixture.h"
#include "tray/tray_menu.h"
#include "window/main_window.h"

namespace quillo::shell {
namespace {

using platform::fake::FakePlatform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TrayTest : public ShellFixture {
 protected:
  // Dereferences `made`, which the fake fills in when the tray is built, so a test must call
  // start() before it uses this helper.
  const platform::TraySettings& tray() { return *fake.tray_fake.made; }
  // The agent ready on port 800 with the web application open.
  void web_app_open() {
    set_port(800);
    // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void.
    // The port is set first, so the page address matches an agent that is already ready.
    ASSERT_TRUE(window->page_navigates("http://127.0.0.1:800/app/documents"));
  }
};

// Flattens a menu to one string per entry, such as "quit=Quit Quillo", with "-" for a separator.
// One vector comparison then covers ids, labels, order and the separator's place.
std::vector<std::string> labels_of(const std::vector<platform::MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& m : menu) out.push_back(m.separator ? "-" : m.id + "=" + m.text);
  return out;
}

TEST_F(TrayTest, TheMenuFollowsTheFirstPreferredLanguage) {
  const std::vector<std::string> english = {"open=Open Quillo",
                                            "ask=AI search",
                                            "settings=Desktop & offline…",
                                            "updates=Check for updates",
                                            "-",
                                            "quit=Quit Quillo"};
  const std::vector<std::string> hebrew = {
      "open=פתיחת Quillo",  "ask=חיפוש AI", "settings=מחשב ואופליין…", "updates=בדיקת עדכונים", "-",
      "quit=יציאה מ-Quillo"};
  struct Case {
    std::vector<std::string> languages;
    bool hebrew;
  };
  // Only the first entry decides: he-IL before en-US gives Hebrew, the reverse gives English. "iw"
  // is the older code for Hebrew. The match is case-sensitive, so "HE-IL" falls back to English,
  // and "hu-HU" shows that a shared first letter is not enough.
  const Case cases[] = {
      {{"he-IL"}, true},
      {{"iw-IL"}, true},
      {{"he"}, true},
      {{"he-IL", "en-US"}, true},
      {{"en-US", "he-IL"}, false},
      {{"HE-IL"}, false},
      {{"en-US"}, false},
      {{}, false},
      {{"h"}, false},
      {{""}, false},
      {{"hu-HU"}, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own platform and App, with the languages set before build_tray reads
    // them, so no menu from an earlier case can satisfy the check.
    FakePlatform f;
    f.env.languages = c.languages;
    App a{f};
    ASSERT_TRUE(build_tray(a));
    ASSERT_TRUE(f.tray_fake.made);
    EXPECT_EQ(labels_of(f.tray_fake.made->menu), c.hebrew ? hebrew : english)
        << (c.languages.empty() ? "(none)" : c.languages.front());
  }
}

TEST_F(TrayTest, TheTrayIconAndItsItems) {
  start();
  ASSERT_TRUE(fake.tray_fake.made);
  const auto& t = tray();
  EXPECT_EQ(t.id, "main");
  EXPECT_EQ(t.tooltip, "Quillo");
  EXPECT_FALSE(t.icon_is_template);
  // A left click must not open the menu, because the on_icon handler uses that click to show the
  // window.
  EXPECT_FALSE(t.menu_on_left_click);
  EXPECT_TRUE(t.on_menu && t.on_icon);
  // A 32 x 32 PNG with 8-bit RGBA colour.
  ASSERT_GT(t.icon_png.size(), 33u);
  // The size check above covers the 8-byte signature and the whole IHDR chunk (4 length, 4 type,
  // 13 data, 4 CRC: 33 bytes), so the reads up to index 25 stay in range.
  EXPECT_EQ(std::string(t.icon_png.begin(), t.icon_png.begin() + 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](std::size_t at) {
    return (t.icon_png[at] << 24) | (t.icon_png[at + 1] << 16) | (t.icon_png[at + 2] << 8) |
           t.icon_png[at + 3];
  };
  // IHDR data begins at byte 16, after the signature, chunk length and type. It holds the width,
  // then the height at 20, both big-endian.
  EXPECT_EQ(be32(16), 32);
  EXPECT_EQ(be32(20), 32);
  EXPECT_EQ(t.icon_png[24], 8);  // bit depth
  EXPECT_EQ(t.icon_png[25], 6);  // RGBA
  for (const auto& m : t.menu) {
    EXPECT_TRUE(m.enabled);
    // Only the search entry carries a key combination. The message names the entry, since the loop
    // also visits the separator.
    EXPECT_EQ(m.accelerator, m.id == "ask" ? "CmdOrCtrl+Shift+Space" : "") << m.id;
  }
  EXPECT_EQ(t.menu.size(), 6u);
}

TEST_F(TrayTest, ATrayThatCannotBeMadeFailsTheStartBeforeTheAgent) {
  fake.tray_fake.fail = "can't make the tray icon";
  // Assembling succeeds even with the tray set to fail. The error comes out of the run below with
  // its text unchanged, and the empty `starts` shows that the agent's start comes after the
  // tray's.
  ASSERT_TRUE(assemble(app));
  auto status = fake.run([this](platform::RunEvent e) { on_run_event(app, e); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "can't make the tray icon");
  EXPECT_TRUE(app.agent_state().lock()->starts.empty());
}

TEST_F(TrayTest, MenuChoices) {
  start();
  web_app_open();
  const std::string move_ask =
      "history.pushState(null, '', \"/app/ask\"); dispatchEvent(new PopStateEvent('popstate'));";
  struct Case {
    std::string id;
    std::string script;  // in-app move, or ""
    std::string load;    // full load, or ""
    bool shown;
  };
  // The last three ids match no entry; "Open" differs from "open" only in case. They must leave
  // the window hidden, run no script and load no page.
  const Case cases[] = {
      {"open", "", "", true},
      {"ask", move_ask, "", true},
      {"settings", "", "http://127.0.0.1:800/__desktop/#settings", true},
      {"Open", "", "", false},
      {"", "", "", false},
      {"separator", "", "", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(window->page_navigates("http://127.0.0.1:800/app/documents"));
    ASSERT_TRUE(window->hide());
    // The fake keeps every script and navigation, so the sizes are taken just before the choice.
    // The last element counts as this case's result only if its list grew.
    auto scripts = window->scripts().size();
    auto loads = window->navigations().size();
    tray().on_menu(c.id);
    EXPECT_EQ(window->visible(), c.shown) << c.id;
    auto s = window->scripts();
    auto n = window->navigations();
    EXPECT_EQ(s.size() > scripts ? s.back() : "", c.script) << c.id;
    EXPECT_EQ(n.size() > loads ? n.back() : "", c.load) << c.id;
  }
  EXPECT_FALSE(fake.exit_status());
  EXPECT_FALSE(app.agent_state().lock()->quitting);
}

TEST_F(TrayTest, CheckForUpdatesShowsTheSettingsAndStartsACheck) {
  start();
  // While no agent is ready the window is shown on its page, and the check starts.
  ASSERT_TRUE(window->hide());
  auto loads = window->navigations().size();
  // The queue may already hold work from start(), so the test compares against this count and not
  // against fixed numbers.
  auto tasks = fake.tasks_.pending();
  tray().on_menu("updates");
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(window->navigations().size(), loads);
  EXPECT_EQ(fake.tasks_.pending(), tasks + 1);

  web_app_open();
  tray().on_menu("updates");
  EXPECT_EQ(window->navigations().back(), "http://127.0.0.1:800/__desktop/#settings");
  // Nothing runs the queue between the two choices: the first check is still waiting and the
  // second adds one more, hence tasks + 2.
  EXPECT_EQ(fake.tasks_.pending(), tasks + 2);
}

TEST_F(TrayTest, QuitSetsQuittingThenEndsWithStatusZeroAndTheWindowCloses) {
  start();
  tray().on_menu("quit");
  // Checked before drain(), because the flag has to be set by the menu choice itself and not
  // later, while the exit events are handled.
  EXPECT_TRUE(app.agent_state().lock()->quitting);
  fake.drain();
  EXPECT_EQ(fake.exit_status(), 0);
  EXPECT_THAT(fake.run_events,
              ElementsAre(platform::RunEvent::Ready, platform::RunEvent::ExitRequested,
                          platform::RunEvent::Exit));
  EXPECT_TRUE(window->destroyed());
}

TEST_F(TrayTest, OnlyTheReleaseOfALeftClickShowsTheWindow) {
  start();
  using E = platform::TrayIconEvent;
  struct Case {
    E event;
    bool shows;
  };
  const Case cases[] = {
      {{E::Kind::Click, E::Button::Left, E::State::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::State::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::State::Up}, false},
      {{E::Kind::Click, E::Button::Right, E::State::Down}, false},
      {{E::Kind::Click, E::Button::Middle, E::State::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Move, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::State::Up}, false},
  };
  for (const auto& c : cases) {
    // Hiding before every event keeps a window shown by the first case from passing as the result
    // of a later one.
    ASSERT_TRUE(window->hide());
    tray().on_icon(c.event);
    EXPECT_EQ(window->visible(), c.shows)
        << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button) << "/"
        << static_cast<int>(c.event.state);
  }
}

TEST_F(TrayTest, TheShortcutOpensTheSearchOnPressOnly) {
  start();
  web_app_open();
  ASSERT_TRUE(window->hide());
  // The release goes first, while the window is still hidden and no script has run, so any
  // reaction to it would be seen.
  fake.shortcuts_fake.press("CmdOrCtrl+Shift+Space", platform::ShortcutState::Released);
  EXPECT_FALSE(window->visible());
  EXPECT_THAT(window->scripts(), IsEmpty());
  fake.shortcuts_fake.press("CmdOrCtrl+Shift+Space", platform::ShortcutState::Pressed);
  EXPECT_TRUE(window->visible());
  EXPECT_THAT(window->scripts(),
              ElementsAre("history.pushState(null, '', \"/app/ask\"); dispatchEvent(new "
                          "PopStateEvent('popstate'));"));
  // From the start page it is a full load.
  ASSERT_TRUE(window->navigate("quillo://localhost/index.html"));
  // A different combination still opens the search: the handler reacts to the pressed state and
  // not to the combination it is given.
  fake.shortcuts_fake.press("Alt+X", platform::ShortcutState::Pressed);
  EXPECT_EQ(window->navigations().back(), "http://127.0.0.1:800/app/ask");
}

TEST_F(TrayTest, APlainSecondStartBringsTheWindowForward) {
  start();
  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(window->hide());
  // The arguments hold only the program path and no switch, so the window is shown, restored from
  // minimized and focused, while its page stays as it was.
  fake.second_start({"/opt/quillo/quillo-desktop"}, "/home/someone");
  EXPECT_TRUE(window->visible());
  EXPECT_FALSE(window->minimized());
  EXPECT_TRUE(window->focused());
  EXPECT_THAT(window->navigations(), IsEmpty());
}

TEST_F(TrayTest, ASecondStartWithAnUpdateSwitchStartsTheUpdateAndLeavesTheWindowAlone) {
  start();
  ASSERT_TRUE(window->hide());
  auto tasks = fake.tasks_.pending();
  // Same call as a plain second start, but the switch turns it into one queued task, and the
  // hidden window stays hidden.
  fake.second_start({"/opt/quillo/quillo-desktop", "--check-updates"}, "/home/someone");
  EXPECT_FALSE(window->visible());
  EXPECT_THAT(window->navigations(), IsEmpty());
  EXPECT_EQ(fake.tasks_.pending(), tasks + 1);
}

}  // namespace
}  // namespace quillo::shell
