// Fuzzes the reading of JSON from outside (the server's answers, the shell's
// lines, the pages' bodies): nothing may crash, however deep or long the
// text. A text that parses must write out as JSON that parses again to the
// same value, and writing that value again must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = quillo::ParseJSON(in);
  if (!v) return 0;
  const std::string once = quillo::EncodeJSON(*v);
  auto again = quillo::ParseJSON(once);
  if (!again) std::abort();
  if (quillo::EncodeJSON(*again) != once) std::abort();
  if (v->is_object()) {
    // The reader's case-blind lookup of a member found by its own name.
    for (const auto& [name, value] : v->items()) {
      if (quillo::Member(*v, name) == nullptr) std::abort();
    }
  }
  return 0;
}
