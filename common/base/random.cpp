/*
 * Fills buffers from getrandom, with the vector and hexadecimal forms built on that one loop and
 * passing on its error instead of partial data.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/strings.h"

namespace quillo {

Result<void> RandomFill(void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    // May return fewer bytes than asked for, so the loop moves on by what it got.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("getrandom", errno));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (auto r = RandomFill(out.data(), n); !r) return Fail(r.error());
  return out;
}

Result<std::string> RandomHex(std::size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Fail(b.error());
  return HexEncode(b->data(), b->size());
}

}  // namespace quillo
