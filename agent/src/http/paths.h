// Paths and cookies of requests to the local server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace quillo::http {

// The lexical cleaning of a rooted path: "." and ".." segments resolved and
// repeated slashes joined ("/" for nothing left).
std::string cleanSlashPath(std::string_view p);
// The router's form: a missing leading "/" added, the final "/" kept.
std::string cleanPath(std::string_view p);
// A path as a URL path: everything but unreserved characters and
// "$&+,/:;=@" percent-encoded.
std::string escapePath(std::string_view p);

// True for the bytes of an HTTP token (a header or cookie name).
bool isTokenChar(unsigned char c);

// The value of the first well-formed cookie called `name`; none when absent.
std::optional<std::string> cookieGet(const Headers& h, std::string_view name);

}  // namespace quillo::http
