#include "notify/notify.h"

#include "lib/app.h"

namespace quillo::shell {

void show_notification(App& app, const std::string& title, const std::string& body) {
  if (auto shown = app.platform().notifications().show(title, body); !shown)
    app.warn(kNotifyTarget, "notification not shown: {}", shown.error().Text());
}

bool prefers_hebrew(const std::vector<std::string>& languages) {
  if (languages.empty()) return false;
  std::string_view first = languages.front();
  return first.starts_with("he") || first.starts_with("iw");
}

bool user_prefers_hebrew(App& app) {
  return prefers_hebrew(app.platform().environment().preferred_languages());
}

}  // namespace quillo::shell
