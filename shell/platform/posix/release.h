// Release descriptions as the update endpoints serve them, and the texts the
// updater makes from them.
//
// A description is a JSON object: "version" (a semantic version, required),
// "notes" and "pub_date" (RFC 3339) optional, and the package's "url" and
// "signature" either in the object itself or in "platforms", an object keyed
// "<target>-<arch>-<kind>" or "<target>-<arch>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::platform::posix {

struct ReleaseDescription {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // display form, see display_date
  std::string url;
  std::string signature;
};

// What this build asks for: the operating system, the processor and the kind
// of the installed package.
struct PlatformName {
  std::string target;  // "linux"
  std::string arch;    // "x86_64", "aarch64"
  std::string kind;    // "archive"
};
PlatformName this_platform();

Result<ReleaseDescription> parse_release(std::string_view body, const PlatformName& platform);

// `endpoint` with {{target}}, {{arch}} and {{current_version}} filled in; in
// the version, control characters, blanks and "+" are percent-encoded.
std::string fill_endpoint(std::string_view endpoint, const PlatformName& platform,
                          std::string_view current_version);

// An RFC 3339 date-time in the display form "2025-03-01 10:00:00.0 +00:00:00":
// the date, the hour without a leading zero, minutes, seconds, the fraction
// without trailing zeros (at least one digit), the offset as ±HH:MM:SS.
Result<std::string> display_date(std::string_view rfc3339);

}  // namespace quillo::platform::posix
