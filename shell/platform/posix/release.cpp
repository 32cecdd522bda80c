/*
 * Turns the JSON text of an update endpoint into a checked ReleaseDescription, and fills in the
 * address to ask for it. fill_endpoint puts the platform and the running version into the address;
 * parse_release reads the answer for a platform and passes its date through display_date. Input
 * that breaks a rule gives a failed Result with an error text. No state is kept between calls.
 */
#include "platform/posix/release.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "platform/semver.h"

namespace quillo::platform::posix {
namespace {

// A missing member and one of another type both give none; parse_release tests contains first
// where the two must differ.
std::optional<std::string> text_member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that holds the pattern is not
  // expanded again. An empty `from` would loop forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

PlatformName this_platform() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return {"linux", arch, "archive"};
}

Result<ReleaseDescription> parse_release(std::string_view body, const PlatformName& platform) {
  // The last argument turns parse exceptions off: broken JSON gives a discarded value instead,
  // tested next.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("the release description is no JSON object");
  ReleaseDescription r;
  auto version = text_member(j, "version");
  if (!version) return Fail("the release description has no version");
  // CurlUpdater::check parses this text again and dereferences the result untested, so it relies
  // on this check.
  if (!parse_semver(*version))
    return Fail("the release description's version " + *version + " is no semantic version");
  r.version = *version;
  if (j.contains("notes") && !j["notes"].is_null()) {
    r.notes = text_member(j, "notes");
    if (!r.notes) return Fail("the release description's notes are no text");
  }
  if (j.contains("pub_date") && !j["pub_date"].is_null()) {
    auto date = text_member(j, "pub_date");
    if (!date) return Fail("the release description's pub_date is no text");
    auto shown = display_date(*date);
    if (!shown) return Fail(shown.error());
    r.date = *shown;
  }
  // Points into j, so j must outlive it. Once "platforms" exists, a url beside it in the object is
  // ignored.
  const nlohmann::json* package = &j;
  if (auto p = j.find("platforms"); p != j.end()) {
    if (!p->is_object()) return Fail("the release description's platforms are no object");
    // The more specific key wins: "linux-x86_64-archive" is tried before "linux-x86_64".
    std::string full = platform.target + "-" + platform.arch + "-" + platform.kind;
    std::string plain = platform.target + "-" + platform.arch;
    if (auto e = p->find(full); e != p->end()) {
      package = &*e;
    } else if (auto e2 = p->find(plain); e2 != p->end()) {
      package = &*e2;
    } else {
      return Fail("the release description has no package for " + plain);
    }
    if (!package->is_object()) return Fail("the release description's package is no object");
  }
  auto url = text_member(*package, "url");
  auto signature = text_member(*package, "signature");
  // An empty address names no package, like a missing one.
  if (!url || url->empty()) return Fail("the release description has no package url");
  if (!signature) return Fail("the release description has no package signature");
  r.url = *url;
  r.signature = *signature;
  return r;
}

std::string fill_endpoint(std::string_view endpoint, const PlatformName& platform,
                          std::string_view current_version) {
  std::string version;
  for (char c : current_version) {
    auto u = static_cast<unsigned char>(c);
    // "1.2.0+5" becomes "1.2.0%2B5"; a bare "+" in a query is commonly read as a blank. "%" is
    // encoded too, so that it can't pass for an escape.
    if (u <= 0x20 || u == 0x7F || c == '+' || c == '%') {
      version += fmt::format("%{:02X}", u);
    } else {
      version += c;
    }
  }
  std::string url(endpoint);
  replace_all(url, "{{target}}", platform.target);
  replace_all(url, "{{arch}}", platform.arch);
  replace_all(url, "{{current_version}}", version);
  return url;
}

Result<std::string> display_date(std::string_view s) {
  auto bad = [&] {
    return Fail("the release date " + std::string(s) + " is no RFC 3339 date-time");
  };
  // The shortest form, "2025-03-01T10:00:00Z", has 20 characters, so the fixed positions cut below
  // all exist.
  if (!Time::Parse(s) || s.size() < 20) return bad();
  std::string_view date = s.substr(0, 10), hour = s.substr(11, 2), rest = s.substr(14, 5);
  std::string_view tail = s.substr(19);
  std::string fraction = "0";
  // ".2500Z" gives the fraction "25" and leaves "Z"; ".000Z" keeps one "0".
  if (!tail.empty() && tail[0] == '.') {
    std::size_t n = 1;
    while (n < tail.size() && tail[n] >= '0' && tail[n] <= '9') ++n;
    fraction = std::string(tail.substr(1, n - 1));
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    tail.remove_prefix(n);
  }
  std::string offset;
  if (tail == "Z" || tail == "z") {
    offset = "+00:00:00";
  } else if (tail.size() == 6 && (tail[0] == '+' || tail[0] == '-') && tail[3] == ':' &&
             digits(tail.substr(1, 2)) && digits(tail.substr(4, 2))) {
    // The offset is only rewritten, "+02:00" to "+02:00:00"; the time is not converted.
    offset = std::string(tail) + ":00";
  } else {
    return bad();
  }
  // As a number the hour loses its leading zero: "09" prints as 9.
  int h = (hour[0] - '0') * 10 + (hour[1] - '0');
  return fmt::format("{} {}:{}.{} {}", date, h, rest, fraction, offset);
}

}  // namespace quillo::platform::posix
