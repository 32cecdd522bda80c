// The shell's record of its own updates. One mutex guards it (see App).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/updater.h"

namespace quillo::shell {

struct UpdateState {
  std::string state;  // "" is reported as "idle"
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  std::optional<std::string> checked_at;
  std::optional<platform::Release> pending;
  std::optional<std::string> notified;
  std::optional<std::chrono::system_clock::time_point> last_check;
  bool busy = false;
};

}  // namespace quillo::shell
