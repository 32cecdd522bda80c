// The tray icon, its menu and what the menu's choices and the icon's clicks do.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/tray.h"

namespace quillo::shell {

class App;

// The global shortcut that opens the AI search, shown beside its menu item
// (start-up registers it).
inline constexpr std::string_view kAskShortcut = "CmdOrCtrl+Shift+Space";

// Makes the tray icon with its menu, in the language of the first preferred
// UI language; an error fails the start.
Result<void> build_tray(App& app);

// The menu's six entries (five items and a separator) in Hebrew or English.
std::vector<platform::MenuItem> tray_menu(bool hebrew);

// A choice in the menu, by item id; unknown ids are ignored. Main thread.
void on_tray_menu_event(App& app, const std::string& id);
// A mouse event on the icon: the release of a left click shows the window.
void on_tray_icon_event(App& app, const platform::TrayIconEvent& event);

// The product's mark, a 32 x 32 RGBA PNG carried inside the program.
std::span<const std::uint8_t> tray_icon_png();

}  // namespace quillo::shell
