// The tray icon with its native menu.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillo::platform {

struct MenuItem {
  std::string id;    // what the menu handler is given; empty for a separator
  std::string text;  // the label as it is shown
  std::string
      accelerator;  // a shortcut hint shown beside the label ("CmdOrCtrl+Shift+Space"), or ""
  bool separator = false;
  bool enabled = true;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

struct TraySettings {
  std::string id;
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;  // decoded when the tray is made
  bool icon_is_template = false;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
  std::function<void(const TrayIconEvent& event)> on_icon;  // main thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Makes the tray icon with its menu; it lives until the process ends. Fails
  // when the image does not decode or the icon cannot be made. Main thread.
  virtual Result<void> create(TraySettings settings) = 0;
};

}  // namespace quillo::platform
