// Protection of a small secret at rest for the current user (the development
// cache key). The text form starts with a line that names the protection:
//
//   quillo-protected v1 secret-service <item id>
//   <base64 of nonce and crypto_secretbox of the secret>
//
// where the box's key is a random wrapping key kept in the Secret Service
// under the item id, or, when no Secret Service is reachable,
//
//   quillo-protected v1 file-permissions
//   <base64 of the secret>
//
// which is only as safe as the file's mode (0600): callers warn about it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::agent {

enum class Protection { keychain, filePermissions };

// Wraps `plain` under a new key in the Secret Service when one is reachable;
// else gives the file-permissions form and says why in `fallbackReason`.
Result<std::string> Protect(std::string_view plain, std::string* fallbackReason = nullptr);

// Undoes Protect. White space around `text` is ignored.
Result<std::string> Unprotect(std::string_view text);

// The protection a text names, or none for text that is not of this form.
std::optional<Protection> protectionOf(std::string_view text);

}  // namespace quillo::agent
