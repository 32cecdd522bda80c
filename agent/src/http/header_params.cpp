/*
 * Splits a header value into its lower-case type and a map of parameters. The consume helpers take
 * text off the front of a view, so parseHeaderValue walks the value once from left to right. Plain
 * parameters go straight into the result, while names with a "*" are set aside, because their
 * pieces may come in any order. A second pass decodes and joins those and lets them replace the
 * plain ones.
 */
#include "http/header_params.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "base/strings.h"

namespace quillo::http {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isTSpecial(char c) {
  constexpr std::string_view specials = "()<>@,;:\\\"/[]?=";
  return specials.find(c) != std::string_view::npos;
}

// Control characters and bytes from 0x80 up are excluded, so raw UTF-8 is accepted only inside
// quotes. "*", "'" and "%" do count, which lets extended parameters parse as plain tokens.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Splits the leading token off `s`.
std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; none (and `s` unchanged) when neither is there.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  // `s` moves only once the closing quote is found, so a failed parse leaves it unchanged.
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Browsers send Windows paths with single backslashes; only an escape of
    // a special character is taken as an escape.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      // In "C:\dir" the backslash stays, as "d" is not special, while \" gives a bare quote and a
      // double backslash gives one.
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

Result<void> checkType(std::string_view t) {
  std::string_view rest = t;
  if (consumeToken(rest).empty()) return std::unexpected(Error("mime: no media type"));
  // A lone token such as "attachment" is a complete type.
  if (rest.empty()) return {};
  if (rest.front() != '/') return std::unexpected(Error("mime: expected slash after first token"));
  rest.remove_prefix(1);
  if (consumeToken(rest).empty()) return std::unexpected(Error("mime: expected token after slash"));
  if (!rest.empty()) return std::unexpected(Error("mime: unexpected content after media subtype"));
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded text.
std::optional<std::string> decodeExtended(std::string_view v) {
  std::size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  // For utf-8'en'%41 the quotes are at 5 and 8, so decoding starts at 9; the language between them
  // is ignored.
  std::size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = AsciiLower(v.substr(0, a));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentDecode(v.substr(b + 1));
}

}  // namespace

Result<HeaderValue> parseHeaderValue(std::string_view value) {
  HeaderValue out;
  std::size_t semi = value.find(';');
  std::string_view base = value.substr(0, semi);
  out.type = std::string(TrimSpace(AsciiLower(base)));
  if (auto ok = checkType(out.type); !ok) return std::unexpected(ok.error());

  // Parameters with a "*" in the name, grouped by the name before it.
  std::map<std::string, std::map<std::string, std::string>> extended;
  // What remains is empty or begins with the ";" that ended the type.
  std::string_view v = value.substr(base.size());
  while (true) {
    v = trimLeft(v);
    if (v.empty()) break;
    std::string_view rest = v;
    if (rest.front() != ';') return std::unexpected(Error("mime: invalid media parameter"));
    rest = trimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";"
    std::string name = AsciiLower(consumeToken(rest));
    if (name.empty()) return std::unexpected(Error("mime: invalid media parameter"));
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=')
      return std::unexpected(Error("mime: invalid media parameter"));
    rest = trimLeft(rest.substr(1));
    auto val = consumeValue(rest);
    if (!val) return std::unexpected(Error("mime: invalid media parameter"));
    std::size_t star = name.find('*');
    // The full name stays the inner key: "filename*0*" is filed under "filename" as "filename*0*",
    // so the second pass can tell encoded pieces from plain ones.
    auto& into = star == std::string::npos ? out.params : extended[name.substr(0, star)];
    // Names are already in lower case, so "A=1; a=1" passes as a harmless repeat and "A=1; a=2" is
    // an error.
    auto [it, fresh] = into.try_emplace(name, *val);
    if (!fresh && it->second != *val)
      return std::unexpected(Error("mime: duplicate parameter name"));
    v = rest;
  }

  for (auto& [name, pieces] : extended) {
    if (name.empty()) continue;  // "*=..." names nothing
    // The single form wins over numbered pieces. If it does not decode, a plain parameter of the
    // same name keeps its value.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      if (auto d = decodeExtended(single->second)) out.params[name] = std::move(*d);
      continue;
    }
    std::string joined;
    bool any = false;
    // Pieces are looked up by number, and the first gap ends the join: with *0 and *2 only *0 is
    // used.
    for (int n = 0;; ++n) {
      std::string plain = name + "*" + std::to_string(n);
      if (auto p = pieces.find(plain); p != pieces.end()) {
        any = true;
        joined += p->second;
        continue;
      }
      auto e = pieces.find(plain + "*");
      if (e == pieces.end()) break;
      any = true;
      // Only piece 0 carries the charset and language: name*0*=utf-8''a%20 followed by name*1=b
      // joins to "a b".
      auto d = n == 0 ? decodeExtended(e->second) : percentDecode(e->second);
      if (d) joined += *d;
    }
    // Without a piece 0 nothing was joined, and a plain parameter is left alone.
    if (any) out.params[name] = std::move(joined);
  }
  return out;
}

}  // namespace quillo::http
