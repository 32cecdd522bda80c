// The agent's logger: "[agent] YYYY/MM/DD HH:MM:SS message" lines on standard
// error (local time), each written whole. No secret ever reaches a log line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillo::log {

void Print(std::string_view message);

// The line Print would write for `message` now, without the final line feed.
std::string Line(std::string_view message);

// Tests may redirect the lines; nullptr restores standard error.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace quillo::log
