// JSON texts the agent passes on without looking inside: a check that a text
// is one JSON value, the members of an object as spans of the text, and the
// compact form under the wire conventions.
//
// Unlike ParseJSON this builds no value, so a number keeps its digits
// whatever its size (1e400, a 30-digit integer) and nothing is re-encoded.
// Strings must be valid UTF-8, as for ParseJSON. Nesting costs heap, not
// stack, so a deep text cannot overflow it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillo {

// An error naming the byte offset unless `text` is exactly one JSON value
// (white space around it allowed).
Result<void> CheckJSON(std::string_view text);

// One member of an object: its name decoded, its value as the text it is.
struct JsonMemberText {
  std::string name;
  std::string_view value;
};

// The members of the JSON object `text` in document order (duplicates
// included); the text `null` has none. Any other text is an error.
Result<std::vector<JsonMemberText>> ScanMembers(std::string_view text);

// The checked JSON text `text` compact: white space between tokens dropped,
// and "<", ">", "&", U+2028 and U+2029 inside strings written as escapes, as
// EncodeJSON writes them. Everything else stays as it came.
std::string CompactJSON(std::string_view text);

// The object `obj` as EncodeJSON writes it, except that the value of its
// member `name` is `raw`, a compact JSON text written as it is.
std::string EncodeJSONWith(const Json& obj, std::string_view name, std::string_view raw);

}  // namespace quillo
