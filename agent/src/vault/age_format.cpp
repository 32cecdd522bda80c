/*
 * Reads and writes the text of an age header: unpadded base64 and a line-based stanza syntax.
 * Parse cuts the input at newlines and hands each complete line to Line, a state machine that goes
 * from the intro through stanza openings and bodies to the closing line. Fail records an error and
 * makes it final, so later calls to Parse return it again. MarshalAgeHeaderWithoutMac writes the
 * same layout, stopping where the MAC's coverage ends.
 */
#include "vault/age_format.h"

namespace quillo::vault {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Bytes per body line: 48 bytes are 64 base64 columns.
constexpr std::size_t kBytesPerLine = 48;
constexpr std::size_t kColumnsPerLine = 64;

// -1 marks bytes outside the alphabet, which is how Base64Decode refuses '=', spaces and line
// breaks.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

// Splits "a b c" at single spaces; empty parts are kept so that they can be
// rejected.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> parts;
  // At least one part is returned, even for an empty line, so Line may read parts[0] unchecked.
  // "-> a " ends in an empty part, which ValidArg refuses.
  for (;;) {
    auto sp = line.find(' ');
    parts.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) return parts;
    line.remove_prefix(sp + 1);
  }
}

// An argument: one or more printable ASCII characters other than space.
bool ValidArg(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

}  // namespace

std::string Base64Encode(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out;
  // The unpadded length, rounded up: 32 bytes give 130 / 3 = 43 characters.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  // A remainder of one character carries only 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = kDecode[c];
    if (v < 0) return false;
    // At most 12 bits are pending here; older ones shift out of the unsigned acc harmlessly.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits (2 or 4) must be zero, or two texts would decode alike.
  return (acc & ((1u << bits) - 1)) == 0;
}

std::string MarshalAgeHeaderWithoutMac(const std::vector<AgeStanza>& stanzas) {
  std::string out(kAgeIntro);
  out += '\n';
  for (const auto& s : stanzas) {
    out += "-> ";
    out += s.type;
    for (const auto& a : s.args) {
      out += ' ';
      out += a;
    }
    out += '\n';
    std::string body = Base64Encode(s.body.data(), s.body.size());
    // Full lines of 64 columns, then a short (possibly empty) last line.
    std::size_t i = 0;
    // A 48-byte body fills one line exactly and is followed by an empty one, without which the
    // parser would still expect body.
    for (; body.size() - i >= kColumnsPerLine; i += kColumnsPerLine) {
      out.append(body, i, kColumnsPerLine);
      out += '\n';
    }
    out.append(body, i);
    out += '\n';
  }
  out += "---";
  return out;
}

AgeHeaderParser::Status AgeHeaderParser::Fail(std::string text) {
  state_ = State::kError;
  error_ = std::move(text);
  return Status::kError;
}

AgeHeaderParser::Status AgeHeaderParser::Parse(std::string_view data) {
  if (state_ == State::kDone) return Status::kDone;
  if (state_ == State::kError) return Status::kError;
  while (pos_ < data.size()) {
    auto nl = data.find('\n', pos_);
    if (nl == std::string_view::npos) break;
    std::size_t start = pos_;
    // Moved past the newline before Line runs, so that end() includes the closing line's newline
    // once parsing is done. An unfinished line leaves pos_ at its start for the next call.
    pos_ = nl + 1;
    if (auto st = Line(data.substr(start, nl - start), start); st != Status::kMore) return st;
  }
  // Reached only while the header is unfinished, so payload bytes arriving with a complete header
  // don't count against the limit.
  if (data.size() > kAgeMaxHeader) return Fail("header too large");
  return Status::kMore;
}

AgeHeaderParser::Status AgeHeaderParser::Line(std::string_view line, std::size_t start) {
  switch (state_) {
    case State::kIntro:
      if (line != kAgeIntro) return Fail("unexpected intro line");
      state_ = State::kStanzaOrFooter;
      return Status::kMore;

    case State::kStanzaOrFooter: {
      auto parts = SplitSpaces(line);
      if (line.starts_with("---")) {
        std::string mac;
        // The size test must precede parts[1]. Comparing parts[0] refuses "----", which passes the
        // prefix test.
        if (parts[0] != "---" || parts.size() != 2 || !Base64Decode(parts[1], mac) ||
            mac.size() != mac_.size()) {
          return Fail("malformed closing line");
        }
        for (std::size_t i = 0; i < mac_.size(); ++i) mac_[i] = static_cast<std::uint8_t>(mac[i]);
        // Covers "---" but neither the space nor the MAC after it.
        macEnd_ = start + 3;
        state_ = State::kDone;
        return Status::kDone;
      }
      if (parts[0] != "->" || parts.size() < 2) return Fail("malformed stanza opening line");
      AgeStanza s;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!ValidArg(parts[i])) return Fail("malformed stanza argument");
        if (i == 1) {
          // Copied, since the parts are views into the caller's data, which may move between
          // calls.
          s.type = parts[i];
        } else {
          s.args.emplace_back(parts[i]);
        }
      }
      stanzas_.push_back(std::move(s));
      state_ = State::kBody;
      return Status::kMore;
    }

    // A 32-byte body is one 43-character line and ends at once. After a full 48-byte line the
    // state stays here, so a following "-> ..." is refused as base64.
    case State::kBody: {
      std::string bytes;
      if (!Base64Decode(line, bytes)) return Fail("malformed stanza body line");
      if (bytes.size() > kBytesPerLine) return Fail("stanza body line too long");
      stanzas_.back().body += bytes;
      // A short line, even an empty one, ends the body.
      if (bytes.size() < kBytesPerLine) state_ = State::kStanzaOrFooter;
      return Status::kMore;
    }

    case State::kDone:
      return Status::kDone;
    case State::kError:
      break;
  }
  return Status::kError;
}

}  // namespace quillo::vault
