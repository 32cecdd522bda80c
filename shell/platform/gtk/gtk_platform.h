// The platform on GTK 3 and WebKitGTK 4.1. This header includes no GTK header:
// the shell's entry only needs the factory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillo::platform::gtk {

// Made on the thread that will run the event loop (the process's main thread).
// `args` is the command line, program path first. Nothing touches the display
// before `build`; a machine without one fails there with "no display".
std::unique_ptr<Platform> make_platform(std::vector<std::string> args);

}  // namespace quillo::platform::gtk
