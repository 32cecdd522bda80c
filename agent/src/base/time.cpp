/*
 * Converts between nanosecond time points and RFC 3339 text, with the zero time kept as an unset
 * flag because year 1 does not fit the nanosecond range. Parse reads the fixed date and time
 * fields, then an optional fraction and a required zone, and checks the ranges before it builds
 * the point. The offset is folded into UTC and not kept, so formatting ends in "Z".
 */
#include "base/time.h"

#include <cstdio>

namespace quillo {

using namespace std::chrono;

std::int64_t Time::UnixSeconds() const {
  if (!set_) return -62135596800;  // seconds from 0001-01-01 to 1970-01-01
  // Rounds toward the past: half a second before 1970 gives -1, where a plain cast would give 0.
  return floor<seconds>(p_).time_since_epoch().count();
}

std::string Time::RFC3339() const {
  if (!set_) return "0001-01-01T00:00:00Z";
  // floor keeps the time of day non-negative for dates before 1970 as well.
  auto day = floor<days>(p_);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{p_ - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
                int(tod.minutes().count()), int(tod.seconds().count()));
  std::string out = buf;
  auto ns = tod.subseconds().count();
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    // 120000000 ns gives ".120000000", trimmed to ".12"; a nonzero digit is sure to stop the loop
    // before the point.
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Text that is too short fails here before it is indexed, and out is set only on success.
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

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] {
    return Fail("parsing time \"" + std::string(s) + "\": not an RFC 3339 date-time");
  };
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) ||
      s[7] != '-' || !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return bad();
  std::size_t pos = 19;
  std::int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are dropped without rounding.
      if (n < 9) ns = ns * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" has ns 5 and n 1, and eight more steps make it
    // 500000000.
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
    // "-05:30" gives -19800 seconds; subtracting that below moves the local time forward to UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  // Second 60, a leap second, is accepted and carries into the next minute when the parts are
  // added.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return bad();
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && ns == 0 && offset == 0)
    return Time();
  // Years far from 1970 do not fit nanoseconds in 64 bits.
  if (Y < 1678 || Y > 2261) return bad();
  auto p = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + nanoseconds(ns) -
           seconds(offset);
  return Time(Point(p));
}

}  // namespace quillo
