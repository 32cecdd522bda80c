#include "menu/menu.h"

#include "lib/app.h"

namespace quillo::shell {

// Still to come: the menu, its language and the icon.
Result<void> build_tray(App&) { return Ok(); }

}  // namespace quillo::shell
