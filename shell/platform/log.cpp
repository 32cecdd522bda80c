/*
 * Maps a log level to fixed upper-case text; a value that matches no case comes out as "INFO".
 */
#include "platform/log.h"

namespace quillo::platform {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

}  // namespace quillo::platform
