// Bech32 (BIP 173's checksum, without its 90-character limit), the text form
// of age's keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::vault {

// The text of `n` bytes under the human-readable part `hrp`, in lower case.
std::string Bech32Encode(std::string_view hrp, const std::uint8_t* data, std::size_t n);

struct Bech32 {
  std::string hrp;  // as written
  std::string data;
  ~Bech32();  // wipes the data
};

// Decodes into out, or returns the reason it cannot.
std::optional<std::string> Bech32Decode(std::string_view s, Bech32& out);

}  // namespace quillo::vault
