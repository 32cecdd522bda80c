/*
 * Decodes unpadded URL-safe base64 by shifting six bits per character into an accumulator and
 * taking a byte out whenever eight are there. Any bad character, length or leftover bit fails the
 * whole input.
 */
#include "base/base64.h"

#include <cstdint>

namespace quillo {

namespace {

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

Result<std::string> Base64URLDecode(std::string_view text) {
  // A lone last character would carry only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = value(text[i]);
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    // The accumulator is never cleared; old bits move out at the top and the 0xFF mask hides the
    // rest. For "TQ" (19, 16) it holds 1232: 1232 >> 4 gives 77, "M", and the 4 bits left are
    // zero. "TR" leaves a 1 there and is refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // 2 or 4 bits are left over after a partial group; they must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data: trailing bits");
  return out;
}

}  // namespace quillo
