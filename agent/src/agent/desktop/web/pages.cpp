/*
 * Serves the desktop pages from the files embedded in the agent. handleDesktopPage strips the
 * prefix, desktopFile checks the name and looks up the bytes, and the ending picks the content
 * type. A wrong prefix, a malformed name and an unknown file all get the same 404.
 */
#include "agent/desktop/web/pages.h"

#include <array>
#include <utility>

#include "agent/desktop/web/embedded.h"
#include "base/strings.h"
#include "http/answers.h"

namespace quillo::agent {

namespace {

// No segment may be empty, "." or ".."; the name may not start or end with "/".
bool validName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view seg =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    // A slash at either end or a doubled one shows up as an empty segment: "a/" gives "a", then
    // "", and is refused.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string_view desktopContentType(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (HasSuffix(name, ext)) return type;
  }
  // Empty for any other ending; handleDesktopPage then sends no Content-Type.
  return {};
}

std::optional<DesktopFile> desktopFile(std::string_view name) {
  // The bare prefix stands for the start page; this must precede validName, which refuses an empty
  // name.
  if (name.empty()) name = "index.html";
  if (!validName(name)) return std::nullopt;
  auto bytes = webFile(name);
  if (!bytes) return std::nullopt;
  return DesktopFile{desktopContentType(name), *bytes};
}

void handleDesktopPage(http::ResponseWriter& w, http::Request& r) {
  std::string_view name = r.path;
  if (!HasPrefix(name, kDesktopPrefix)) return http::writePlain(w, 404, http::kNotFound);
  auto file = desktopFile(name.substr(kDesktopPrefix.size()));
  if (!file) return http::writePlain(w, 404, http::kNotFound);
  if (!file->contentType.empty()) w.Header().Set("Content-Type", file->contentType);
  // With "no-cache" a browser may keep a page but must ask again before reusing it.
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", kOwnPagePolicy);
  w.Header().Set("Content-Length", std::to_string(file->bytes.size()));
  w.WriteHeader(200);
  (void)w.Write(file->bytes);
}

}  // namespace quillo::agent
