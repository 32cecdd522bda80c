/*
 * Converts, compares and trims text as bytes or UTF-8, without consulting a locale. The trimming
 * functions return views into the caller's text, so that text must outlive the result, while the
 * encoding, lower-casing and repair functions build new strings. Unicode trimming alternates ASCII
 * trimming with a table of encoded white space until nothing more comes off. UTF-8 repair walks
 * sequence by sequence and copies the valid ones whole.
 */
#include "base/strings.h"

#include <sodium.h>

namespace quillo {

std::string HexEncode(const void* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  // Read as unsigned, so that a byte such as 0xAF shifts down to index 10 and not to a negative
  // one; it gives "af".
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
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
    // Only A to Z fold; bytes from 0x80 up must match exactly.
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// The UTF-8 forms of the non-ASCII Unicode white space characters.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Taking off one character can expose another kind, so passes repeat until one removes nothing.
  // With blank, U+3000, blank, "x", the first pass removes the first two, the second pass the
  // other blank, and the third ends the loop.
  for (bool again = true; again;) {
    std::size_t before = s.size();
    s = TrimSpace(s);
    for (auto sp : kUnicodeSpaces) {
      // Each table entry starts with a UTF-8 lead byte, so in valid text a match cannot begin
      // inside another character.
      if (s.starts_with(sp)) s.remove_prefix(sp.size());
      if (s.ends_with(sp)) s.remove_suffix(sp.size());
    }
    again = s.size() != before;
  }
  return s;
}

std::string_view TrimUnicodeSpaceEnd(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  for (bool again = true; again;) {
    std::size_t before = s.size();
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    for (auto sp : kUnicodeSpaces)
      if (s.ends_with(sp)) s.remove_suffix(sp.size());
    again = s.size() != before;
  }
  return s;
}

std::string ToValidUTF8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\uFFFD";
  std::string out;
  // Only a first guess: one bad byte becomes three bytes, so the result can outgrow the input.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of the sequence that `c` starts, and the range its second
    // byte must lie in (narrower after E0, ED, F0, F4: no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    // A length of zero means that `c` can start no sequence (80 to C1, F5 to FF). The loop is then
    // skipped, `j` stays one past `i`, and just this byte is replaced.
    bool whole = len > 0;
    for (std::size_t k = 1; whole && k < len; ++k, ++j) {
      if (j >= s.size()) {
        whole = false;
        break;
      }
      auto b = static_cast<unsigned char>(s[j]);
      bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!fits) whole = false;
      if (!whole) break;
    }
    if (whole) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // E2 82 41 stops at 41 and gives one U+FFFD, then "A"; E0 80 stops at once at 80, which then
      // gets a U+FFFD of its own.
      i = j;  // the first byte that did not continue the sequence
    }
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool HasSuffix(std::string_view s, std::string_view p) {
  // The size test must come first: the unsigned subtraction would wrap for a longer `p`, and
  // substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // sodium_memcmp takes one length for both sides, so unequal sizes must be settled before it.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillo
