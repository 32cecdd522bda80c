// The agent's own files under "/__desktop/": the welcome and settings page,
// its scripts and style, the injected script and the offline page, served
// from the embedded set.
#pragma once

#include <optional>
#include <string_view>

#include "agent/services/route_handler.h"
#include "http/server.h"

namespace quillo::agent {

inline constexpr std::string_view kDesktopPrefix = "/__desktop/";

// The policy of the agent's own pages: only a page of the agent's origin may
// frame them (another site's frame could lead the user to click "clear").
inline constexpr std::string_view kOwnPagePolicy = "frame-ancestors 'self'";

// The content type of an embedded file by its extension; empty for an
// extension the set does not use.
std::string_view desktopContentType(std::string_view name);

struct DesktopFile {
  std::string_view contentType;  // may be empty
  std::string_view bytes;
};

// The file that `name` (the path after "/__desktop/") names: an empty name is
// "index.html". None for a name that is not a plain relative path inside the
// set (a leading "/", "." or ".." segments, empty segments), for a folder,
// and for a name the set lacks.
std::optional<DesktopFile> desktopFile(std::string_view name);

// Serves `/__desktop/<file>` with "Cache-Control: no-cache"; 404 as plain text
// for anything `desktopFile` does not give. Any method is answered.
void handleDesktopPage(http::ResponseWriter& w, http::Request& r);

// The router's handler of "/__desktop/"; it needs no service.
class DesktopPages : public RouteHandler {
 public:
  void serve(http::ResponseWriter& w, http::Request& r) override { handleDesktopPage(w, r); }
};

}  // namespace quillo::agent
