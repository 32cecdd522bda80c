// The tray icon and its menu.
#pragma once

#include "base/error.h"

namespace quillo::shell {

class App;

// Makes the tray icon with its menu; an error fails the start.
Result<void> build_tray(App& app);

}  // namespace quillo::shell
