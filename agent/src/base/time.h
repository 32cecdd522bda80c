// Points in time as the wire writes them: RFC 3339 with as many fractional
// digits as needed (none when zero) and the zone offset ("Z" for UTC).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo {

// A point in time in nanoseconds, or the zero time (0001-01-01T00:00:00Z),
// which is what a default-constructed Time is.
class Time {
 public:
  using Clock = std::chrono::system_clock;
  using Point = std::chrono::sys_time<std::chrono::nanoseconds>;

  Time() = default;
  explicit Time(Point p) : p_(p), set_(true) {}

  static Time Now() { return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now())); }
  static Time FromUnixSeconds(std::int64_t s) { return Time(Point(std::chrono::seconds(s))); }

  bool IsZero() const { return !set_; }
  Point point() const { return p_; }
  std::int64_t UnixSeconds() const;

  // "2006-01-02T15:04:05.999999999Z" form, in UTC.
  std::string RFC3339() const;
  // Accepts any RFC 3339 date-time (fraction and offset optional parts as the
  // format allows); "0001-01-01T00:00:00Z" gives the zero time.
  static Result<Time> Parse(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && (!a.set_ || a.p_ == b.p_);
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.set_ != b.set_) return a.set_ <=> b.set_;
    return a.p_ <=> b.p_;
  }

 private:
  Point p_{};
  bool set_ = false;
};

}  // namespace quillo
