// The scheme of a URL, read the same way by the window's policy and the
// updater.
#pragma once

#include <string>
#include <string_view>

namespace quillo::platform {

// The scheme of `url` in lower case: a letter, then letters, digits, "+", "-"
// or ".", up to the first ":" (RFC 3986). "" when `url` begins otherwise.
std::string url_scheme(std::string_view url);

}  // namespace quillo::platform
