/*
 * Passes a notification to the platform and turns a failure into a warning, so callers have
 * nothing to check.
 */
#include "notify/notify.h"

#include "core/app.h"

namespace quillo::shell {

void show_notification(App& app, const std::string& title, const std::string& body) {
  if (auto shown = app.platform().notifications().show(title, body); !shown)
    app.warn(kNotifyTarget, "notification not shown: {}", shown.error().Text());
}

}  // namespace quillo::shell
