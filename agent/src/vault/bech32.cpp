/*
 * Regroups bytes into 5-bit symbols, writes them after a prefix and a '1', and ends with six
 * checksum symbols; decoding reverses this. Both directions share one checksum routine: the
 * encoder picks the symbols that bring it to 1, and the decoder demands that result. The symbol
 * buffers can spell out a secret key, so they are wiped after use.
 */
#include "vault/bech32.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/strings.h"

namespace quillo::vault {

namespace {

// A symbol's value is its index: 'q' is 0, 'l' is 31. '1' is absent, which leaves it free as
// separator.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t Polymod(std::string_view hrp, const std::vector<std::uint8_t>& data) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  std::uint32_t chk = 1;
  auto step = [&](std::uint8_t v) {
    // The state is 30 bits wide; the five bits about to be shifted out select which constants are
    // mixed in.
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  };
  // Each prefix character goes in as high bits, then, after a zero, as low bits: 'a' (97) gives 3
  // and 1, 'A' gives 2 and 1, so case changes the checksum.
  for (unsigned char c : hrp) step(c >> 5);
  step(0);
  for (unsigned char c : hrp) step(c & 31);
  for (auto v : data) step(v);
  return chk;
}

}  // namespace

std::string Bech32Encode(std::string_view hrp, const std::uint8_t* data, std::size_t n) {
  std::vector<std::uint8_t> groups;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back((acc >> bits) & 31);
    }
  }
  // Leftover bits are padded with zeros on the right: 32 bytes make 51 groups and one spare bit,
  // hence a 52nd group.
  if (bits > 0) groups.push_back((acc << (5 - bits)) & 31);
  std::vector<std::uint8_t> withChk = groups;
  // Six zeros hold the checksum's place while it is computed.
  withChk.insert(withChk.end(), 6, 0);
  std::uint32_t mod = Polymod(hrp, withChk) ^ 1;
  std::string out(hrp);
  out += '1';
  for (auto g : groups) out += kCharset[g];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  sodium_memzero(groups.data(), groups.size());
  sodium_memzero(withChk.data(), withChk.size());
  return out;
}

Bech32::~Bech32() { sodium_memzero(data.data(), data.size()); }

std::optional<std::string> Bech32Decode(std::string_view s, Bech32& out) {
  bool lower = false, upper = false;
  for (char c : s) {
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return "mixed case";
  // The last '1' separates, since the prefix may contain others; at least six symbols must follow
  // it.
  auto pos = s.rfind('1');
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > s.size()) {
    return "separator '1' at invalid position";
  }
  for (unsigned char c : s.substr(0, pos)) {
    if (c < 33 || c > 126) return "invalid character in human-readable part";
  }
  std::string hrpLower = AsciiLower(s.substr(0, pos));
  std::vector<std::uint8_t> groups;
  // Reserving up front avoids reallocations that would leave unwiped copies.
  groups.reserve(s.size() - pos - 1);
  for (char c : s.substr(pos + 1)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // strchr would match the terminator for a zero byte and yield index 32.
    const char* at = c == 0 ? nullptr : std::strchr(kCharset, c);
    if (at == nullptr) {
      sodium_memzero(groups.data(), groups.size());
      return "invalid character in data part";
    }
    groups.push_back(static_cast<std::uint8_t>(at - kCharset));
  }
  std::optional<std::string> err;
  if (Polymod(hrpLower, groups) != 1) {
    err = "invalid checksum";
  } else {
    std::uint32_t acc = 0;
    int bits = 0;
    std::string bytes;
    // Stops before the six checksum symbols.
    for (std::size_t i = 0; i + 6 < groups.size(); ++i) {
      acc = (acc << 5) | groups[i];
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        bytes += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    // Five or more spare bits mean a superfluous symbol: three symbols hold 15 bits, one byte and
    // 7 spare.
    if (bits >= 5) {
      err = "illegal zero padding";
    } else if ((acc & ((1u << bits) - 1)) != 0) {
      err = "non-zero padding";
    } else {
      // The caller's struct is filled only once every check has passed.
      out.hrp = std::string(s.substr(0, pos));
      out.data = std::move(bytes);
    }
    sodium_memzero(bytes.data(), bytes.size());
    acc = 0;
  }
  sodium_memzero(groups.data(), groups.size());
  return err;
}

}  // namespace quillo::vault
