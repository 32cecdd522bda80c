/*
 * Checks, splits and compacts JSON while leaving its values as text. Scanner is a cursor over the
 * text; CheckJSON and ScanMembers drive it and report its position when a scan fails. Both also
 * require that nothing but white space follows the value, since a scan stops where its value ends.
 * The member values ScanMembers returns are slices of the input, which must therefore outlive
 * them. CompactJSON and EncodeJSONWith do no grammar check on the text they are given.
 */
#include "base/json_text.h"

namespace quillo {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks a JSON text by its grammar. Every scan leaves `pos` after what it
// read; a false return leaves `pos` at the first byte that does not fit.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::size_t pos = 0;

  bool atEnd() const { return pos >= s_.size(); }
  // The NUL returned at the end matches no token, so callers can compare without testing for the
  // end first.
  char peek() const { return atEnd() ? '\0' : s_[pos]; }
  void space() {
    while (!atEnd() && isSpace(s_[pos])) ++pos;
  }

  // One value. Containers are tracked on a stack of their own.
  bool value() {
    // The top entry decides which closer is accepted and whether a comma must be followed by a
    // name. In [1,{"a":2}] the '[' is pushed, 1 is read, the comma leads back to the outer loop,
    // '{' is pushed and its name read, then 2; '}' and ']' each pop one entry, and the empty stack
    // ends the scan.
    std::vector<char> open;  // '{' or '[' of each container not yet closed
    for (;;) {
      space();
      char c = peek();
      if (c == '{' || c == '[') {
        ++pos;
        space();
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos;  // empty: a whole value
        } else {
          open.push_back(c);
          if (c == '{' && !memberName()) return false;
          continue;  // the first element
        }
      } else if (!scalar()) {
        return false;
      }
      // A value ended: close containers until one wants another element.
      for (;;) {
        // A scalar at the top level returns here at once, whatever follows it.
        if (open.empty()) return true;
        space();
        char d = peek();
        if (d == ',') {
          ++pos;
          if (open.back() == '{' && !memberName()) return false;
          // The outer loop now demands a value, so the closer in [1,] is refused.
          break;
        }
        if (d != (open.back() == '{' ? '}' : ']')) return false;
        ++pos;
        open.pop_back();
      }
    }
  }

  // A member's name and its colon.
  bool memberName() {
    space();
    if (!string()) return false;
    space();
    if (peek() != ':') return false;
    ++pos;
    return true;
  }

  bool scalar() {
    char c = peek();
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    return word("true") || word("false") || word("null");
  }

  bool word(std::string_view w) {
    // At the end of the text substr gives an empty piece, which fails the comparison. What follows
    // the word is left to the caller: "nullx" matches here and is refused at the x.
    if (s_.substr(pos, w.size()) != w) return false;
    pos += w.size();
    return true;
  }

  bool number() {
    if (peek() == '-') ++pos;
    // A leading zero stands alone: for 01 the number ends after the 0, and the caller then refuses
    // the 1.
    if (peek() == '0') {
      ++pos;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++pos;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos;
      if (peek() == '+' || peek() == '-') ++pos;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    std::size_t start = pos;
    while (isDigit(peek())) ++pos;
    return pos > start;
  }

  bool string() {
    if (peek() != '"') return false;
    ++pos;
    for (;;) {
      if (atEnd()) return false;
      auto c = static_cast<unsigned char>(s_[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos;
        char e = peek();
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            // `pos` is on the 'u', so the digits are at pos + 1 to pos + 4, and the step of 5
            // below passes all of them. Whether surrogate escapes come in pairs is not looked at
            // here.
            if (pos + k >= s_.size() || !isHex(s_[pos + k])) return false;
          }
          pos += 5;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          ++pos;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++pos;
        continue;
      }
      if (!utf8()) return false;
    }
  }

  // One multi-byte UTF-8 sequence: no overlong forms, no surrogates, nothing
  // past U+10FFFF.
  bool utf8() {
    auto at = [&](std::size_t k) -> unsigned {
      // A byte past the end reads as 0, which is no continuation byte, so a sequence cut short
      // fails.
      return pos + k < s_.size() ? static_cast<unsigned char>(s_[pos + k]) : 0u;
    };
    auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
    unsigned c = at(0);
    std::size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = cont(at(1)) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The limits on the second byte do the narrowing: E0 80 80 would be an overlong NUL and ED
      // A0 80 would be U+D800, so both are refused.
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
      unsigned hi = c == 0xED ? 0x9F : 0xBF;
      n = (at(1) >= lo && at(1) <= hi && cont(at(2))) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned lo = c == 0xF0 ? 0x90 : 0x80;
      unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
      n = (at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3))) ? 4 : 0;
    }
    // On failure n is 0 and `pos` stays on the lead byte; that includes leads matching no branch,
    // such as 80 or FF.
    pos += n;
    return n != 0;
  }

 private:
  std::string_view s_;
};

Error badText(std::size_t at) { return Error("invalid JSON at byte " + std::to_string(at)); }

}  // namespace

Result<void> CheckJSON(std::string_view text) {
  Scanner sc(text);
  if (!sc.value()) return Fail(badText(sc.pos));
  sc.space();
  // For "1 2" the value ends after the 1 and the error names byte 2.
  if (!sc.atEnd()) return Fail(badText(sc.pos));
  return {};
}

Result<std::vector<JsonMemberText>> ScanMembers(std::string_view text) {
  Scanner sc(text);
  std::vector<JsonMemberText> out;
  sc.space();
  if (sc.word("null")) {
    sc.space();
    if (!sc.atEnd()) return Fail(badText(sc.pos));
    return out;
  }
  if (sc.peek() != '{') return Fail(badText(sc.pos));
  ++sc.pos;
  sc.space();
  if (sc.peek() == '}') {
    ++sc.pos;
  } else {
    for (;;) {
      sc.space();
      std::size_t nameStart = sc.pos;
      if (!sc.memberName()) return Fail(badText(sc.pos));
      std::string_view nameText = text.substr(nameStart, sc.pos - nameStart);
      // The span still holds the colon and any space before it. Only those can follow the closing
      // quote, so cutting after the last quote leaves just the name's string.
      nameText = nameText.substr(0, nameText.rfind('"') + 1);
      sc.space();
      std::size_t valueStart = sc.pos;
      if (!sc.value()) return Fail(badText(sc.pos));
      JsonMemberText m;
      // A checked string decodes; one with an unpaired surrogate escape,
      // which the decoder refuses, gets a name nothing asks for.
      if (auto name = ParseJSON(nameText); name && name->is_string()) {
        m.name = name->get<std::string>();
      }
      // The value scan stops right behind the value, so the slice has no white space at either
      // end.
      m.value = text.substr(valueStart, sc.pos - valueStart);
      out.push_back(std::move(m));
      sc.space();
      if (sc.peek() == ',') {
        ++sc.pos;
        continue;
      }
      if (sc.peek() != '}') return Fail(badText(sc.pos));
      ++sc.pos;
      break;
    }
  }
  sc.space();
  if (!sc.atEnd()) return Fail(badText(sc.pos));
  return out;
}

std::string CompactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        // Copied together with its backslash, so an escaped quote does not end the string.
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (!isSpace(c)) {
      inString = c == '"';
      out += c;
    }
  }
  return json_detail::escapeForWire(std::move(out));
}

std::string EncodeJSONWith(const Json& obj, std::string_view name, std::string_view raw) {
  if (!obj.is_object()) return EncodeJSON(obj);
  std::string out = "{";
  bool first = true;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!first) out += ',';
    first = false;
    // Wrapping the key in a Json value gives it the same quoting and escapes as any other string.
    out += EncodeJSON(Json(it.key()));
    out += ':';
    // This match is exact, unlike Member's. With {"a":1,"b":null}, name "b" and raw [1e400], the
    // result is {"a":1,"b":[1e400]}; if no member has the name, `raw` is not written.
    if (it.key() == name) {
      out += raw;
    } else {
      out += EncodeJSON(it.value());
    }
  }
  out += '}';
  return out;
}

}  // namespace quillo
