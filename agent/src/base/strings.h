// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>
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
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quillo
