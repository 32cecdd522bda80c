#include "platform/url_scheme.h"

#include <cctype>

namespace quillo::platform {

std::string url_scheme(std::string_view url) {
  std::string scheme;
  for (char c : url) {
    // Passing a negative char to std::isalpha would be undefined behaviour.
    auto u = static_cast<unsigned char>(c);
    if (c == ':') return scheme;
    bool ok = std::isalpha(u) ||
              (!scheme.empty() && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    scheme += static_cast<char>(std::tolower(u));
  }
  return "";
}

}  // namespace quillo::platform
