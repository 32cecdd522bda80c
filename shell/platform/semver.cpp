/*
 * Parsing cuts the text from the back, build first and then pre-release, and reads what is left as
 * three dotted numbers. A part that breaks the grammar makes the whole parse fail. Comparison
 * relies on the parser having refused leading zeros, and it never looks at the build.
 */
#include "platform/semver.h"

#include <charconv>

namespace quillo::platform {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A number of the core or of a pre-release: digits, no leading zero.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value above 2^64-1 sets ec, so it is refused rather than wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    // After a trailing dot, as in "rc.", the rest is empty and the next turn refuses it.
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build goes first because it may hold a "-": "1.0.0+a-b" has no pre-release.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1));
    if (!build) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre)
      if (all_digits(id) && !number(id)) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // The sizes are swapped so that an empty list ranks higher: 1.0.0 against 1.0.0-rc gives 1 <=>
  // 0, greater.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      // Without leading zeros the longer number is larger, so "10" beats "9", which comparing
      // bytes alone would reverse.
      c = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x.compare(y) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace quillo::platform
