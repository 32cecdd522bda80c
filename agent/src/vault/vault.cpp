#include "vault/vault.h"

#include <sodium.h>

#include "base/strings.h"

namespace quillo::vault {

namespace {

// Sets the name key apart from any other use of the cache key. Changing it
// renames every stored file, which makes the store start afresh.
constexpr char kNameKeyLabel[] = "quillo/vault/namekey";
static_assert(sizeof kNameKeyLabel == 21, "20 ASCII bytes and the terminating zero");

}  // namespace

Result<std::string> Generate() {
  auto id = X25519Identity::Generate();
  if (!id) return Fail(id.error());
  return id->String();
}

struct Vault::NameState {
  crypto_auth_hmacsha256_state keyed;
  explicit NameState(const std::array<std::uint8_t, 32>& key) {
    crypto_auth_hmacsha256_init(&keyed, key.data(), key.size());
  }
  ~NameState() { sodium_memzero(&keyed, sizeof keyed); }
  NameState(const NameState&) = delete;
  NameState& operator=(const NameState&) = delete;
};

Vault::Vault(X25519Identity id, X25519Recipient rcpt, std::shared_ptr<const NameState> names)
    : id_(std::move(id)), rcpt_(rcpt), names_(std::move(names)) {}

Result<Vault> Vault::New(std::string_view keyText) {
  auto id = X25519Identity::Parse(TrimUnicodeSpace(keyText));
  if (!id) return Fail(Error::Prefix("vault: bad key: ", id.error()));

  // Derived from the canonical text, so the same key in other letter case or
  // with surrounding blanks names the same files.
  std::string canonical = id->String();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kNameKeyLabel),
                            sizeof kNameKeyLabel);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(canonical.data()),
                            canonical.size());
  std::array<std::uint8_t, 32> nameKey;
  crypto_hash_sha256_final(&st, nameKey.data());
  sodium_memzero(&st, sizeof st);
  sodium_memzero(canonical.data(), canonical.size());

  auto names = std::make_shared<const NameState>(nameKey);
  sodium_memzero(nameKey.data(), nameKey.size());
  return Vault(*id, id->Recipient(), std::move(names));
}

namespace {

template <typename Texts>
std::string KeyedName(const crypto_auth_hmacsha256_state& keyed, const Texts& texts) {
  static const unsigned char zero = 0;
  crypto_auth_hmacsha256_state st = keyed;
  for (std::string_view t : texts) {
    if (!t.empty()) {
      crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(t.data()),
                                    t.size());
    }
    // Keeps the boundaries: ("ab") and ("a", "b") differ.
    crypto_auth_hmacsha256_update(&st, &zero, 1);
  }
  std::uint8_t mac[32];
  crypto_auth_hmacsha256_final(&st, mac);
  sodium_memzero(&st, sizeof st);
  return HexEncode(mac, sizeof mac);
}

}  // namespace

std::string Vault::Name(std::initializer_list<std::string_view> texts) const {
  return KeyedName(names_->keyed, texts);
}

std::string Vault::Name(const std::vector<std::string>& texts) const {
  return KeyedName(names_->keyed, texts);
}

}  // namespace quillo::vault
