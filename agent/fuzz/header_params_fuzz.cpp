// Fuzzes the parser of header values with parameters (Content-Type,
// Content-Disposition, RFC 2231 extended parameters and continuations).
// Built as cmake/fuzz.cmake says.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/header_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = quillo::http::parseHeaderValue(in);
  if (!v) return 0;
  // A parsed type is never empty, and names are lower case.
  if (v->type.empty()) std::abort();
  for (const auto& [name, value] : v->params) {
    if (name.empty()) std::abort();
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
