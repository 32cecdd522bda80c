// Minisign signatures (Ed25519 over the BLAKE2b-512 digest of the file, the
// "prehashed" form), checked with libsodium.
//
// A public-key file is an "untrusted comment:" line and the Base64 of "Ed",
// an 8-byte key id and the 32-byte key. A signature file is an "untrusted
// comment:" line, the Base64 of "ED", the key id and the 64-byte signature of
// the digest, a "trusted comment:" line, and the Base64 of the signature of
// the first signature followed by the trusted comment's text. The trusted
// comment is where the signer states the version (see signed_version).
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::platform::posix {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// BLAKE2b-512, fed as the package arrives.
class PackageDigest {
 public:
  PackageDigest();
  void update(std::string_view bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  crypto_generichash_blake2b_state state_;
};

// `text` is the Base64 of a public-key file, or the file itself.
Result<MinisignKey> parse_minisign_key(std::string_view text);
// `text` is the Base64 of a signature file, or the file itself.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the signature of `digest` and of the trusted comment with `key`.
Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             const std::array<std::uint8_t, 64>& digest);

// The version that a trusted comment names: its tab-separated field
// "version:<v>", as `minisign -t "...<TAB>version:0.1.12"` writes it.
Result<std::string> signed_version(std::string_view trusted_comment);

}  // namespace quillo::platform::posix
