/*
 * Turns X25519 keys into Bech32 text and back. Both Parse methods decode the text, then check the
 * prefix and the 32-byte length before they copy the key. Parsed and generated secrets alike go
 * through FromSecret, which derives the public half, so an identity obtained from it carries both.
 */
#include <sodium.h>

#include <cstring>

#include "base/random.h"
#include "base/strings.h"
#include "vault/age.h"
#include "vault/age_common.h"
#include "vault/bech32.h"

namespace quillo::vault {

namespace {

constexpr std::string_view kSecretHrp = "age-secret-key-";
constexpr std::string_view kPublicHrp = "age";

// The reason follows the sentinel's text, as in "malformed recipient: invalid X25519 key".
Error Malformed(const Error& sentinel, std::string_view reason) {
  return Error::Wrap(sentinel.Text() + ": " + std::string(reason), sentinel);
}

}  // namespace

const Error& ErrMalformedSecretKey() {
  static const Error e("malformed secret key");
  return e;
}

const Error& ErrMalformedRecipient() {
  static const Error e("malformed recipient");
  return e;
}

Result<X25519Recipient> X25519Recipient::Parse(std::string_view text) {
  Bech32 b;
  if (auto err = Bech32Decode(text, b)) return Fail(Malformed(ErrMalformedRecipient(), *err));
  // The decoder keeps the prefix as written, so an all-capitals recipient matches only after
  // lowering.
  if (AsciiLower(b.hrp) != kPublicHrp) {
    return Fail(Malformed(ErrMalformedRecipient(), "unknown type \"" + b.hrp + "\""));
  }
  if (b.data.size() != 32) return Fail(Malformed(ErrMalformedRecipient(), "invalid X25519 key"));
  X25519Recipient r;
  std::memcpy(r.pub_.data(), b.data.data(), 32);
  return r;
}

std::string X25519Recipient::String() const {
  return Bech32Encode(kPublicHrp, pub_.data(), pub_.size());
}

Result<X25519Identity> X25519Identity::FromSecret(const std::uint8_t* secret) {
  EnsureSodium();
  X25519Identity id;
  // Reads 32 bytes unconditionally: the caller must have checked the length.
  std::memcpy(id.secret_.data(), secret, 32);
  if (crypto_scalarmult_base(id.public_.data(), id.secret_.data()) != 0) {
    return Fail(Malformed(ErrMalformedSecretKey(), "invalid X25519 secret key"));
  }
  return id;
}

Result<X25519Identity> X25519Identity::Generate() {
  Key secret;
  if (auto r = RandomFill(secret.data(), secret.size()); !r) return Fail(r.error());
  auto id = FromSecret(secret.data());
  // FromSecret has made its own copy by now, so this one is wiped whether or not it succeeded.
  sodium_memzero(secret.data(), secret.size());
  return id;
}

Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  Bech32 b;
  if (auto err = Bech32Decode(text, b)) return Fail(Malformed(ErrMalformedSecretKey(), *err));
  if (AsciiLower(b.hrp) != kSecretHrp) {
    return Fail(Malformed(ErrMalformedSecretKey(), "unknown type \"" + b.hrp + "\""));
  }
  if (b.data.size() != 32) {
    return Fail(Malformed(ErrMalformedSecretKey(), "invalid X25519 secret key"));
  }
  return FromSecret(reinterpret_cast<const std::uint8_t*>(b.data.data()));
}

std::string X25519Identity::String() const {
  std::string s = Bech32Encode(kSecretHrp, secret_.data(), secret_.size());
  // The checksum was computed over the lower-case prefix; Parse still accepts the capitals because
  // the decoder lowers prefix and symbols before checking it.
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

X25519Recipient X25519Identity::Recipient() const {
  X25519Recipient r;
  // Copies the public key computed in FromSecret, with no curve arithmetic here.
  r.pub_ = public_;
  return r;
}

X25519Identity::~X25519Identity() { sodium_memzero(secret_.data(), secret_.size()); }

}  // namespace quillo::vault
