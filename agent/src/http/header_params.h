// Header values of the form `type; name=value; ...`: Content-Type (a media
// type) and Content-Disposition (a disposition type), with the RFC 2231 /
// RFC 5987 extended parameters (`name*=charset'lang'%xx`) and continuations
// (`name*0`, `name*1*`, ...).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::http {

struct HeaderValue {
  std::string type;                           // lower case: "attachment", "text/plain"
  std::map<std::string, std::string> params;  // names in lower case, values decoded
};

// Parses `value`. The type is one token, or two joined by "/"; parameter
// values are tokens or quoted strings. A parameter given as `name*` (or as
// continuations) replaces the plain `name` when it decodes: its charset must
// be "utf-8" or "us-ascii", else it is left out. A trailing ";" is allowed;
// a repeated name with another value is an error. Pure: safe for any input
// and any thread, linear in the length of `value`.
Result<HeaderValue> parseHeaderValue(std::string_view value);

}  // namespace quillo::http
