// The text syntax of the age v1 header: stanzas, their base64 bodies and the
// closing MAC line, parsed exactly as strictly as the format demands (any
// input that would not re-encode to the same bytes is rejected).
//
// Kept free of Result and libsodium so that the fuzz target can build it with
// clang-14, whose C++ support lacks std::expected.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::vault {

inline constexpr std::string_view kAgeIntro = "age-encryption.org/v1";
// A header larger than this is refused rather than buffered.
inline constexpr std::size_t kAgeMaxHeader = 1 << 20;

// Base64 in the standard alphabet without padding.
std::string Base64Encode(const void* data, std::size_t n);
// Strict: no padding, no line breaks, unused trailing bits zero. False on any
// deviation.
bool Base64Decode(std::string_view in, std::string& out);

struct AgeStanza {
  std::string type;
  std::vector<std::string> args;
  std::string body;
};

// The header up to and including "---", the bytes the MAC covers.
std::string MarshalAgeHeaderWithoutMac(const std::vector<AgeStanza>& stanzas);

// Parses a header that arrives in pieces: call Parse with all bytes received
// so far (each call's input starting with the previous one's) until it
// returns kDone or kError. Each byte is looked at once.
class AgeHeaderParser {
 public:
  enum class Status { kMore, kDone, kError };

  Status Parse(std::string_view data);

  const std::vector<AgeStanza>& stanzas() const { return stanzas_; }
  const std::array<std::uint8_t, 32>& mac() const { return mac_; }
  // Bytes covered by the MAC: the header through "---".
  std::size_t macEnd() const { return macEnd_; }
  // Bytes of the whole header, the closing line's "\n" included.
  std::size_t end() const { return pos_; }
  const std::string& error() const { return error_; }

 private:
  enum class State { kIntro, kStanzaOrFooter, kBody, kDone, kError };
  Status Fail(std::string text);
  Status Line(std::string_view line, std::size_t start);

  State state_ = State::kIntro;
  std::size_t pos_ = 0;
  std::vector<AgeStanza> stanzas_;
  std::array<std::uint8_t, 32> mac_{};
  std::size_t macEnd_ = 0;
  std::string error_;
};

}  // namespace quillo::vault
