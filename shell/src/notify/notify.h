// Desktop notifications.
#pragma once

#include <string>

namespace quillo::shell {

class App;

// Shows one desktop notification; a failure is logged at Warn and otherwise
// ignored.
void show_notification(App& app, const std::string& title, const std::string& body);

}  // namespace quillo::shell
