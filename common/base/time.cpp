/*
 * Converts between RFC 3339 text, nanosecond clock points and a seconds-plus-nanoseconds pair, and
 * does arithmetic on that pair. The nanosecond part is kept from 0 to 999,999,999 even before
 * 1970, which is why divisions round down. Construction and addition pass through one function
 * that clamps to the range, whereas parsing refuses what lies outside it.
 */
#include "base/time.h"

#include <cstdio>
#include <limits>

namespace quillo {

using namespace std::chrono;

namespace {

constexpr std::int64_t kNano = 1'000'000'000;
constexpr std::int64_t kDay = 86400;

// Rounds towards minus infinity, where plain division rounds towards zero: for -1 and 86400 it
// gives -1, not 0, so one second before 1970 falls on the day before, at second 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Checks the bounds itself, so callers may pass a position near the end; `out` is written only on
// success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time::Time(Point p) {
  // One nanosecond before 1970 becomes second -1 with 999,999,999 nanoseconds.
  std::int64_t ns = p.time_since_epoch().count();
  *this = FromUnix(floorDiv(ns, kNano), ns - floorDiv(ns, kNano) * kNano);
}

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  // A default Time is already the first instant of the range, so it serves as the lower clamp.
  if (sec < kMinUnix) return t;
  if (sec > kMaxUnix) {
    t.sec_ = kMaxUnix;
    t.nsec_ = static_cast<std::int32_t>(kNano - 1);
    return t;
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Time Time::operator+(std::chrono::nanoseconds d) const {
  std::int64_t n = d.count();
  std::int64_t sec = floorDiv(n, kNano);
  std::int64_t nsec = nsec_ + (n - sec * kNano);
  // Both parts are below one second, so their sum needs at most one carry. This also covers a
  // negative `d`, whose seconds were rounded down.
  if (nsec >= kNano) {
    nsec -= kNano;
    ++sec;
  }
  // Both terms are far from the ends of int64: no overflow.
  return FromUnix(sec_ + sec, nsec);
}

std::chrono::nanoseconds operator-(const Time& a, const Time& b) {
  using std::chrono::nanoseconds;
  std::int64_t sec = a.sec_ - b.sec_;
  std::int64_t nsec = std::int64_t{a.nsec_} - b.nsec_;
  // One second short of what int64 holds in nanoseconds, leaving room for the nanosecond
  // difference of either sign added below.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNano - 1;
  if (sec > kLimit) return nanoseconds::max();
  if (sec < -kLimit) return nanoseconds::min();
  return nanoseconds(sec * kNano + nsec);
}

std::string Time::RFC3339() const {
  std::int64_t dayNum = floorDiv(sec_, kDay);
  std::int64_t rest = sec_ - dayNum * kDay;
  year_month_day ymd{sys_days(days(dayNum))};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(rest / 3600), int(rest / 60 % 60),
                int(rest % 60));
  std::string out = buf;
  // 250,000,000 prints as ".250000000" and is cut to ".25". A nonzero fraction has a nonzero
  // digit, so the cut stops before the point.
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(nsec_));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] {
    return Fail("parsing time \"" + std::string(s) + "\": not an RFC 3339 date-time");
  };
  int Y, M, D, h, m, sec;
  // The length test precedes the direct indexing of the separators; all of them lie within the
  // first 19 characters.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  std::size_t pos = 19;
  std::int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are checked but dropped, not rounded.
      if (n < 9) ns = ns * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (pos == start) return bad();
    // Scales short fractions up: ".25" is read as 25 and multiplied by ten seven times, giving
    // 250,000,000.
    for (; n < 9; ++n) ns *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  // ok() refuses days such as February 30.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return bad();
  std::int64_t unix =
      sys_days(ymd).time_since_epoch().count() * kDay + h * 3600 + m * 60 + sec - offset;
  // Tested after the offset is applied: 0001-01-01T00:00:00+01:00 is an hour before the range and
  // fails here, where FromUnix would silently clamp it.
  if (Y < 1 || unix < kMinUnix || unix > kMaxUnix) return bad();
  return FromUnix(unix, ns);
}

}  // namespace quillo
