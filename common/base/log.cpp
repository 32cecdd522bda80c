/*
 * Stamps messages with the local time and gives each line to the sink if one is set, otherwise to
 * standard error, with one mutex covering both the sink and the output.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace quillo::log {

namespace {
std::mutex mu;
std::function<void(std::string_view)> sinkFn;
}  // namespace

std::string Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = "[agent] ";
  line += stamp;
  line += ' ';
  line += message;
  return line;
}

void Print(std::string_view message) {
  std::string line = Line(message);
  std::lock_guard lock(mu);
  if (sinkFn) {
    // Runs with `mu` held, so a sink must not call Print or SetSink: the mutex is not recursive.
    sinkFn(line);
    return;
  }
  line += '\n';
  // One write per line so lines of concurrent threads never interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed write drops the rest of the line without notice to the caller.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(mu);
  sinkFn = std::move(sink);
}

}  // namespace quillo::log
