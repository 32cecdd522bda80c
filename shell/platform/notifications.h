// Desktop notifications.
#pragma once

#include <string>

#include "base/error.h"

namespace quillo::platform {

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Shows one notification; fails when the system has no notification service
  // or refuses it. Any thread.
  virtual Result<void> show(const std::string& title, const std::string& body) = 0;
};

}  // namespace quillo::platform
