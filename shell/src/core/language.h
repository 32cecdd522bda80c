// The shell's language rule for its own texts (tray menu, notices).
#pragma once

#include <string>
#include <vector>

namespace quillo::shell {

// Hebrew when the first preferred UI language begins with "he" or "iw" (lower
// case, as the system names it); English otherwise, an empty list included.
inline bool prefers_hebrew(const std::vector<std::string>& preferred_languages) {
  if (preferred_languages.empty()) return false;
  const std::string& first = preferred_languages.front();
  return first.starts_with("he") || first.starts_with("iw");
}

}  // namespace quillo::shell
