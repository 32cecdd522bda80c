// Desktop notifications and the language they are written in.
#pragma once

#include <string>
#include <vector>

namespace quillo::shell {

class App;

// Shows one desktop notification; a failure is logged at Warn and otherwise
// ignored.
void show_notification(App& app, const std::string& title, const std::string& body);

// True when the first of `languages` begins with "he" or "iw" (lower case).
bool prefers_hebrew(const std::vector<std::string>& languages);
// The same for the user's preferred languages, asked afresh at each call.
bool user_prefers_hebrew(App& app);

}  // namespace quillo::shell
