/*
 * Locale-independent text helpers that work byte by byte: case folding changes only A to Z, so the
 * bytes of UTF-8 sequences pass through as they are.
 */
#include "base/strings.h"

#include <sodium.h>

namespace quillo {

std::string HexEncode(const void* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // Byte 0x3F becomes "3f": the shift gives the first digit, the mask the second.
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0xF];
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's text, empty when that is all white space.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// substr cuts the count to what is there, so a text shorter than the prefix compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool HasSuffix(std::string_view s, std::string_view p) {
  // The size test comes first because the unsigned subtraction would wrap for a longer suffix.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillo
