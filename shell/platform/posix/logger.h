// The shell's logger on spdlog: standard output and one size-limited file.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/logging.h"

namespace spdlog {
class logger;
}

namespace quillo::platform::posix {

// The line a record gives at `time` (UTC), without its line end:
// "[2025-03-01][09:30:12][quillo_desktop_lib][INFO] message".
std::string format_record(std::chrono::system_clock::time_point time, Level level,
                          std::string_view target, std::string_view message);

class SpdLogger final : public Logger {
 public:
  // Opens the file (creating its folder). When the file cannot be opened the
  // logger goes on with standard output alone and says so there.
  explicit SpdLogger(const LogSettings& settings);
  ~SpdLogger() override;
  void write(Level level, std::string_view target, std::string_view message) override;
  bool enabled(Level level) const override { return level <= level_; }
  void flush();

 private:
  Level level_;
  std::shared_ptr<spdlog::logger> out_;
};

}  // namespace quillo::platform::posix
