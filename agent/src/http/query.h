// Query strings: parsed once into decoded pairs, read by name, and written
// back in form encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo::http {

// A query's parameters in their received order, names and values decoded.
using Query = std::vector<std::pair<std::string, std::string>>;

// Splits a raw query at "&" and each pair at its first "="; "+" is a space.
// Empty pairs, pairs holding ";" and pairs that do not decode are left out.
Query parseQuery(std::string_view rawQuery);
// The first value of `name`, or empty.
std::string firstValue(const Query& q, std::string_view name);
// The first value of `name` in a raw query; none when absent.
std::optional<std::string> queryGet(std::string_view rawQuery, std::string_view name);
// Form encoding: letters, digits and "-_.~" kept, a space as "+", every other
// byte as "%XX".
std::string formEncode(std::string_view s);

}  // namespace quillo::http
