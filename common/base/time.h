// Points in time as the wire writes them: RFC 3339 with as many fractional
// digits as needed (none when zero) and the zone offset ("Z" for UTC).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo {

// A point in time from 0001-01-01T00:00:00Z (the zero time, which is what a
// default-constructed Time is) to 9999-12-31T23:59:59.999999999Z, kept as
// seconds and nanoseconds so the whole range fits.
class Time {
 public:
  using Clock = std::chrono::system_clock;
  using Point = std::chrono::sys_time<std::chrono::nanoseconds>;

  // Seconds from 1970-01-01 of the first and the last second of the range.
  static constexpr std::int64_t kMinUnix = -62135596800;
  static constexpr std::int64_t kMaxUnix = 253402300799;

  Time() = default;
  explicit Time(Point p);

  static Time Now() {
    return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()));
  }
  // Times outside the range are clamped to its ends.
  static Time FromUnixSeconds(std::int64_t s) { return FromUnix(s, 0); }

  bool IsZero() const { return sec_ == kMinUnix && nsec_ == 0; }
  std::int64_t UnixSeconds() const { return sec_; }

  // "2006-01-02T15:04:05.999999999Z" form, in UTC.
  std::string RFC3339() const;
  // Accepts any RFC 3339 date-time (fraction and offset optional parts as the
  // format allows) within the range; "0001-01-01T00:00:00Z" gives the zero time.
  static Result<Time> Parse(std::string_view text);

  // Later by `d` (clamped to the range).
  Time operator+(std::chrono::nanoseconds d) const;
  // The time from b to a, saturated where it does not fit in nanoseconds.
  friend std::chrono::nanoseconds operator-(const Time& a, const Time& b);

  friend bool operator==(const Time& a, const Time& b) = default;
  friend auto operator<=>(const Time& a, const Time& b) = default;

 private:
  static Time FromUnix(std::int64_t sec, std::int64_t nsec);

  std::int64_t sec_ = kMinUnix;  // declared first: compared first
  std::int32_t nsec_ = 0;        // 0 to 999,999,999
};

}  // namespace quillo
