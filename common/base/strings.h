// Small text helpers shared by every module.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo {

// Lower-case hexadecimal, high nibble first.
std::string HexEncode(const void* data, std::size_t n);
inline std::string HexEncode(std::string_view s) { return HexEncode(s.data(), s.size()); }

std::string AsciiLower(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);
// Removes ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Removes Unicode white space (ASCII's, U+0085, U+00A0, U+2028 and the
// others of the White_Space property) from both ends of a UTF-8 text.
std::string_view TrimUnicodeSpace(std::string_view s);
// The same at the end only.
std::string_view TrimUnicodeSpaceEnd(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD (one for each
// maximal invalid part, as the Unicode standard recommends).
std::string ToValidUTF8(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);

// The whole of `s` as an integer of type T in `base`: digits only (a "-" in
// front for signed types), no blanks, no "+"; none when anything else is in
// it or the value does not fit.
template <class T>
std::optional<T> ParseInt(std::string_view s, int base = 10) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quillo
