// Fuzzes the reading of a release description, which any update endpoint
// (and whoever sits between it and the shell) can send: nothing may crash,
// and what it accepts holds a semantic version and a package address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/posix/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillo::platform::posix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const PlatformName platform{"linux", "x86_64", "archive"};
  if (auto r = parse_release(in, platform)) {
    if (r->version.empty() || r->url.empty()) std::abort();
  }
  (void)display_date(in);
  (void)fill_endpoint(in, platform, in);
  return 0;
}
