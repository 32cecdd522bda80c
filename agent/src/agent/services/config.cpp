/*
 * Loads, repairs and saves the agent's settings, and brings server addresses into one form.
 * loadConfig reads the JSON over a default Config, replaces unusable values and hands the result
 * to a ConfigStore. From then on get copies the settings out and update changes them, both under
 * one lock, with the file written before the memory. NormalizeServer serves loading and the
 * default address alike, and shows rejected input through quote.
 */
#include "agent/services/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <boost/url/parse.hpp>

#include "base/io.h"
#include "base/strings.h"

namespace quillo::agent {

namespace {

constexpr std::string_view kConfigFile = "config.json";

// Re-indents compact JSON with two blanks per level, "key": value, and empty
// objects and arrays kept on one line.
std::string indentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out += c;
      // The escaped character is copied along with its backslash, so an escaped quote does not end
      // the string early and expose its commas and braces to the switch below.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Go-style UTF-8 decoding of one rune at s[i]; the length is 0 for a byte
// that starts no valid sequence.
std::size_t runeAt(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    r = c;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte. For the bytes C3 A9, n is 2 and the mask is
  // 0x1F, which leaves 3; the second byte adds six bits, and (3 << 6) | 0x29 gives 0xE9.
  char32_t v = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  // The smallest value that needs each length, indexed by n. It refuses overlong forms: C0 AF
  // would decode to 0x2F, which is below 0x80. Surrogates and values above 0x10FFFF are refused as
  // well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  r = v;
  return n;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = runeAt(s, i, r);
    if (n == 0) {
      // Only the one bad byte is escaped and skipped, so decoding resumes at the next byte and
      // valid text after it stays readable.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 ||
                   r == 0xFEFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

Json Config::toJSON() const {
  Json j = Json::object();
  j["server"] = Server;
  j["connected"] = Connected;
  if (Port != 0) j["port"] = Port;
  j["offline_files"] = OfflineFiles;
  j["max_files_mb"] = MaxFilesMB;
  return j;
}

std::int64_t maxFilesBytes(const Config& c) {
  constexpr std::int64_t kMiB = 1 << 20;
  // Compared before multiplying, because the product could overflow. The default of 2048 gives
  // 2147483648 bytes; anything above 8796093022207 is held at the maximum, and a negative value
  // counts as 0.
  if (c.MaxFilesMB > std::numeric_limits<std::int64_t>::max() / kMiB) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return std::max<std::int64_t>(c.MaxFilesMB, 0) * kMiB;
}

std::string homeFor(const Config& c) { return c.Connected ? "/app/" : "/__desktop/#welcome"; }

std::string encodeConfig(const Config& c) { return indentJSON(EncodeJSON(c.toJSON())); }

Config ConfigStore::get() {
  MutexLock lock(mu_);
  return c_;
}

Result<Config> ConfigStore::update(const std::function<void(Config&)>& change) {
  MutexLock lock(mu_);
  // `change` runs while the lock is held, so it must not call get or update on this store. What it
  // leaves in the copy is saved unchecked, so a new Server has to be normalised beforehand.
  Config next = c_;
  change(next);
  // Replaced in one step, so a crash leaves the old or the new settings,
  // never half of them.
  if (auto w = env_.replaceFile(path_, encodeConfig(next)); !w) return Fail(w.error());
  c_ = next;
  return c_;
}

const std::string& defaultServer() {
  static const std::string server = [] {
    if (const char* env = std::getenv(kDefaultServerEnv)) {
      if (auto s = NormalizeServer(env)) return *s;
    }
    return std::string(kDefaultServer);
  }();
  return server;
}

Result<std::unique_ptr<ConfigStore>> loadConfig(const std::string& dataDir, Env& env) {
  std::string path = (std::filesystem::path(dataDir) / kConfigFile).string();
  Config c;
  auto text = env.readFile(path);
  if (!text) {
    // Only a missing file means defaults. Other read errors are passed on, so settings that exist
    // but cannot be read are not overwritten by a later update.
    if (text.error().Code() == ENOENT) return std::make_unique<ConfigStore>(path, c, env);
    return Fail(text.error());
  }

  auto parsed = ParseJSON(*text);
  if (!parsed) return Fail(Error::Prefix("config: ", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_null()) {
    if (!j.is_object()) {
      return Fail("config: json: cannot read " + std::string(j.type_name()) + " into the settings");
    }
    // The list is built first, so every member is read before a result is checked, and the first
    // failure in this order is reported. An absent member is no failure: toJSON itself leaves out
    // a port of 0.
    for (auto r : {ReadMember(j, "server", c.Server), ReadMember(j, "connected", c.Connected),
                   ReadMember(j, "port", c.Port), ReadMember(j, "offline_files", c.OfflineFiles),
                   ReadMember(j, "max_files_mb", c.MaxFilesMB)}) {
      if (!r) return Fail(Error::Prefix("config: ", r.error()));
    }
  }

  // A member that could not be read has already failed the load. What is left may still be
  // unusable and is replaced here: a max_files_mb of 0 becomes 2048.
  auto server = NormalizeServer(c.Server);
  c.Server = server ? *server : defaultServer();
  if (c.OfflineFiles != kOfflineAll) c.OfflineFiles = kOfflineOpened;
  if (c.MaxFilesMB <= 0) c.MaxFilesMB = kDefaultMaxFilesMB;
  return std::make_unique<ConfigStore>(path, c, env);
}

Result<std::string> NormalizeServer(std::string_view text) {
  std::string s(TrimUnicodeSpace(text));
  if (s.empty()) return Fail("empty server address");
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto bad = [&] { return Fail("not a server address: " + quote(s)); };

  auto u = boost::urls::parse_uri(s);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return bad();
  std::string scheme = AsciiLower(u->scheme());
  if (scheme != "https" && scheme != "http") return bad();

  std::string path = u->path();
  auto trimSlashes = [&] {
    while (!path.empty() && path.back() == '/') path.pop_back();
  };
  trimSlashes();
  if (HasSuffix(path, "/app")) path.resize(path.size() - 4);
  if (HasSuffix(path, "/api")) path.resize(path.size() - 4);
  trimSlashes();
  return scheme + "://" + std::string(u->encoded_host_and_port()) + path;
}

}  // namespace quillo::agent
