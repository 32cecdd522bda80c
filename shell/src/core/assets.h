// Serving the start page's files on the app's own origin.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/app_context.h"
#include "platform/app_scheme.h"

namespace quillo::shell {

// The answer to a request of the app's origin for `path`: the file's bytes,
// decompressed, with a content type by file kind; an HTML page also carries
// the content security policy (html_policy). A path the store does not hold
// is a 404.
platform::AppResponse serve_asset(const Context& context, std::string_view path);

// "text/html", "text/javascript", "text/css", "image/svg+xml", "image/png", ...
std::string_view content_type_of(std::string_view path);

// Decompresses Brotli bytes (RFC 7932).
Result<std::string> brotli_decode(std::string_view compressed);

}  // namespace quillo::shell
