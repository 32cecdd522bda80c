// Base64 in the URL-safe alphabet without padding (RFC 4648 section 5), as JWT
// parts use it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo {

// Decodes strictly: only the characters A-Z a-z 0-9 "-" "_", no "=" and no
// white space, a length that leaves no lone character, and unused low bits of
// the last character zero (so every byte string has one encoding).
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace quillo
