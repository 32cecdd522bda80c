// The shell's logger: levels, targets, and the settings of its two outputs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::platform {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// `text` fit for one log line: every control character but the tab (C0, DEL,
// and C1 written in UTF-8) becomes an escape ("\n", "\r", "\x1b", "\u0085"), so
// outside text (a release description, a page's URL) can't start a forged
// line. Text without one comes back unchanged; escaping twice changes nothing.
std::string escape_log_text(std::string_view text);

struct LogSettings {
  // Records above this level (less severe) are dropped.
  Level level = Level::Info;
  bool to_stdout = true;
  // The log file in the application's log folder, named after the product
  // (set when the application is built); none keeps only standard output.
  std::optional<std::filesystem::path> file;
  // When a record would take the file past this size, the file is emptied
  // first; no older file is kept.
  std::size_t max_file_bytes = 40000;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one record as one line: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message",
  // time in UTC. Any thread; lines never interleave.
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
  virtual bool enabled(Level level) const = 0;
};

}  // namespace quillo::platform
