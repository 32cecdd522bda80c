/*
 * Builds the tray icon and its menu and turns menu choices and icon clicks into window, update and
 * quit actions. The menu is built once, in the language preferred at that moment, and handed over
 * with two callbacks. The item ids are the only link between an entry and its action.
 */
#include "tray/tray_menu.h"

#include "core/app.h"
#include "core/language.h"
#include "updates/updates.h"
#include "window/main_window.h"

namespace quillo::shell {
namespace {

constexpr const char* kSettingsPath = "/__desktop/#settings";
constexpr const char* kAskPath = "/app/ask";

platform::MenuItem item(std::string id, std::string text, std::string accelerator = "") {
  platform::MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  return m;
}

platform::MenuItem separator() {
  platform::MenuItem m;
  m.separator = true;
  return m;
}

}  // namespace

// Both lists must keep the same ids, since on_tray_menu_event compares ids, not the translated
// texts.
std::vector<platform::MenuItem> tray_menu(bool hebrew) {
  std::string ask_accelerator(kAskShortcut);
  if (hebrew)
    return {item("open", "פתיחת Quillo"),
            item("ask", "חיפוש AI", ask_accelerator),
            item("settings", "מחשב ואופליין…"),
            item("updates", "בדיקת עדכונים"),
            separator(),
            item("quit", "יציאה מ-Quillo")};
  return {item("open", "Open Quillo"),
          item("ask", "AI search", ask_accelerator),
          item("settings", "Desktop & offline…"),
          item("updates", "Check for updates"),
          separator(),
          item("quit", "Quit Quillo")};
}

Result<void> build_tray(App& app) {
  platform::TraySettings s;
  s.id = "main";
  s.tooltip = "Quillo";
  auto png = tray_icon_png();
  s.icon_png.assign(png.begin(), png.end());
  s.icon_is_template = false;
  s.menu = tray_menu(prefers_hebrew(app.platform().environment().preferred_languages()));
  // Leaves the left click to on_tray_icon_event, which shows the window.
  s.menu_on_left_click = false;
  // Both callbacks hold app by reference, so it must outlive them.
  s.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  s.on_icon = [&app](const platform::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  return app.platform().tray().create(std::move(s));
}

void on_tray_menu_event(App& app, const std::string& id) {
  if (id == "ask") {
    show_app_path(app, kAskPath);
  } else if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    // Set before the exit so that the agent's end is not answered with a restart. The lock lasts
    // for this statement only and is free again when exit is called.
    app.agent_state().lock()->quitting = true;
    app.platform().loop().exit(0);
  } else if (id == "updates") {
    show_app_path(app, kSettingsPath);
    // The check runs as a task, so the menu callback returns without waiting for it.
    app.platform().tasks().spawn([&app] { menu_update_check_task(app); });
  } else if (id == "settings") {
    show_app_path(app, kSettingsPath);
  }
}

void on_tray_icon_event(App& app, const platform::TrayIconEvent& event) {
  using E = platform::TrayIconEvent;
  // A press and its release arrive as separate states; acting on Up alone shows the window once
  // per click.
  if (event.kind == E::Kind::Click && event.button == E::Button::Left &&
      event.state == E::State::Up)
    show_main_window(app);
}

}  // namespace quillo::shell
