/*
 * Converts between JSON values and wire text. Encoding dumps the value compactly and then rewrites
 * the characters that must travel as escapes. Parsing measures the bracket depth first and only
 * then runs the parser, with failures returned as errors. Member is the name lookup under the
 * header's ReadMember, and typeError words that template's failures.
 */
#include "base/json.h"

#include "base/strings.h"

namespace quillo {

namespace json_detail {

// nlohmann writes "<", ">", "&" and U+2028/U+2029 as they are; they only occur
// inside strings, so rewriting them over the whole text is safe.
std::string escapeForWire(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace json_detail

namespace {
using json_detail::escapeForWire;
}  // namespace

std::string EncodeJSON(const Json& v) {
  // With its default handler dump would throw on invalid UTF-8; this one substitutes a character
  // and goes on.
  return escapeForWire(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string EncodeJSON(const JsonMap& v) {
  return escapeForWire(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Result<void> CheckJSONDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 256 open brackets pass and the 257th fails, at its own offset.
      if (++depth > kMaxJSONDepth) {
        return Fail("json: nesting deeper than " + std::to_string(kMaxJSONDepth) +
                    " levels at offset " + std::to_string(i));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closers at depth 0 are not counted, so they cannot push the depth below zero and
      // make room for deeper nesting later.
      --depth;
    }
  }
  return Ok();
}

Result<Json> ParseJSON(std::string_view text) {
  if (auto shallow = CheckJSONDepth(text); !shallow) return Fail(shallow.error());
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Re-run with exceptions only to obtain the parser's description.
    try {
      Json ignored = Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
      return Fail(std::string(e.what()));
    }
    return Fail(std::string("invalid JSON"));
  }
  return v;
}

const Json* Member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // The loop runs on after a match so that a later one replaces it: in {"ID":1,"id":2}, asking
    // for "Id" gives 2. The pointer refers into `obj` and is good only while that value stays in
    // place.
    if (AsciiEqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

namespace json_detail {
Error typeError(std::string_view name, const Json& v, std::string_view want) {
  return Error("json: cannot read " + std::string(v.type_name()) + " into member \"" +
               std::string(name) + "\" of type " + std::string(want));
}
}  // namespace json_detail

}  // namespace quillo
