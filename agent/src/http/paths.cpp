/*
 * Rewrites request paths as text, escapes them for URLs and looks up cookies. Nothing here keeps
 * state, touches the file system or percent-decodes, so "%2e%2e" passes through cleanSlashPath as
 * an ordinary segment. cleanPath adds a trailing-slash rule on top of cleanSlashPath, and
 * cookieGet checks names with isTokenChar.
 */
#include "http/paths.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace quillo::http {

namespace {

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7F && b != '"' && b != ';' && b != '\\';
}

}  // namespace

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower, 'A' (0x41) to 'a' (0x61), so one range covers
  // both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string cleanSlashPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../a/./b/../c" becomes "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string np = cleanSlashPath(p);
  // Only a literal final slash counts: "/a/b/" keeps it, while "/a/b/.." becomes "/a".
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

std::string escapePath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    bool keep =
        (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::optional<std::string> cookieGet(const Headers& h, std::string_view name) {
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::string_view part = rest.substr(0, rest.find(';'));
      // The last part has no ";" after it, so without the min this would step one past the end.
      rest.remove_prefix(std::min(rest.size(), part.size() + 1));
      part = TrimSpace(part);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view n = TrimSpace(part.substr(0, eq));
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (n.empty() || n != name) continue;
      bool token = true;
      for (unsigned char c : n) token = token && isTokenChar(c);
      if (!token) continue;
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (unsigned char c : v) ok = ok && validCookieValueByte(c);
      // A value with a forbidden byte is passed over, and the search goes on to a later cookie of
      // that name.
      if (ok) return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace quillo::http
