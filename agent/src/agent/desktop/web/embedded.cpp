/*
 * Finds an embedded file by its exact name with a binary search, which needs embeddedWebFiles()
 * sorted by name in ascending byte order.
 */
#include "agent/desktop/web/embedded.h"

#include <algorithm>

namespace quillo::agent {

std::optional<std::string_view> webFile(std::string_view name) {
  auto files = embeddedWebFiles();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == files.end() || it->name != name) return std::nullopt;
  return it->bytes;
}

}  // namespace quillo::agent
