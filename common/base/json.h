// The JSON wire conventions, in one place.
//
// Writing: records keep their members in the order of their definition
// (build them as `Json`, an insertion-ordered object); maps are sorted by name
// in byte order (build them as `JsonMap`); output is compact; "<", ">" and "&"
// are written as \u003c \u003e \u0026, U+2028 and U+2029 escaped, and invalid
// UTF-8 replaced by U+FFFD.
//
// Reading: member names match without regard to letter case, unknown members
// are ignored, and of duplicate members the last counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quillo {

using Json = nlohmann::ordered_json;  // records: members in insertion order
using JsonMap = nlohmann::json;       // maps: members sorted by name

// Compact text under the wire conventions.
std::string EncodeJSON(const Json& v);
std::string EncodeJSON(const JsonMap& v);

// The deepest nesting of arrays and objects a text may have to be read as a
// value. Copying, comparing and writing a value recurse once per level, so a
// deeper text (one row of a server's answer can hold thousands of levels in a
// few hundred kilobytes) would overflow the stack.
inline constexpr int kMaxJSONDepth = 256;

// An error unless no array or object of `text` lies deeper than
// kMaxJSONDepth. Only brackets outside strings count; the text need not be
// valid JSON (the parser judges that).
Result<void> CheckJSONDepth(std::string_view text);

// Parses one JSON text (members keep document order). Trailing non-space
// text is an error, and so is nesting deeper than kMaxJSONDepth.
Result<Json> ParseJSON(std::string_view text);

// The last member of `obj` whose name equals `name` without regard to ASCII
// letter case, or nullptr (also when `obj` is no object).
const Json* Member(const Json& obj, std::string_view name);

// Reads member `name` of `obj` into `out` when present and not null. A value of
// the wrong type is an error naming the member; `out` is then unchanged.
template <typename T>
Result<void> ReadMember(const Json& obj, std::string_view name, T& out);

// Implementation of ReadMember for the types the records use.
namespace json_detail {
Error typeError(std::string_view name, const Json& v, std::string_view want);
// "<", ">", "&", U+2028 and U+2029 written as escapes, in a JSON text where
// they can occur only inside strings.
std::string escapeForWire(std::string s);
}  // namespace json_detail

template <typename T>
Result<void> ReadMember(const Json& obj, std::string_view name, T& out) {
  const Json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) return Fail(json_detail::typeError(name, *v, "bool"));
    out = v->get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v->is_number_integer()) return Fail(json_detail::typeError(name, *v, "integer"));
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Fail(json_detail::typeError(name, *v, "integer"));
      out = static_cast<T>(u);
    } else {
      auto i = v->get<std::int64_t>();
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return Fail(json_detail::typeError(name, *v, "integer"));
      out = static_cast<T>(i);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v->is_number()) return Fail(json_detail::typeError(name, *v, "number"));
    out = v->get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return Fail(json_detail::typeError(name, *v, "string"));
    out = v->get<std::string>();
  } else if constexpr (std::is_same_v<T, Json>) {
    out = *v;
  } else {
    static_assert(sizeof(T) == 0, "ReadMember: unsupported type");
  }
  return {};
}

}  // namespace quillo
