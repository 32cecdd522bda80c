// Semantic versions: MAJOR.MINOR.PATCH with an optional "-pre.release" and
// "+build", numbers without leading zeros, and their order of precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::platform {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // identifiers of the pre-release, none for a release
  std::string build;             // ignored by the order
};

// None when `text` is no semantic version (also for a leading "v" or blanks).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers, then a release above its pre-releases; pre-release
// identifiers compare numerically when both are numbers, numbers below words,
// words by their bytes, a shorter list first when one is a prefix of the other.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace quillo::platform
