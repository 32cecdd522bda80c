// Global keyboard shortcuts.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace quillo::platform {

enum class ShortcutState { Pressed, Released };

// Gets every event of every registered shortcut, on the main thread.
using ShortcutHandler = std::function<void(const std::string& accelerator, ShortcutState state)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Registers `accelerator` in the form "CmdOrCtrl+Shift+Space" (modifiers
  // joined by "+", then one key). Fails when it does not parse or another
  // program holds the combination. Main thread.
  virtual Result<void> register_shortcut(const std::string& accelerator) = 0;
};

}  // namespace quillo::platform
