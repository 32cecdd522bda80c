// The cache key: one age X25519 identity from which the entries' key pair and
// the name key of the keyed file names are derived.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/age.h"

namespace quillo::vault {

// A new cache key text ("AGE-SECRET-KEY-1...").
Result<std::string> Generate();

class Vault {
 public:
  // Opens a cache key text; the only failure is "vault: bad key: <reason>".
  static Result<Vault> New(std::string_view keyText);

  // 64 lower-case hexadecimal digits: HMAC-SHA256 under the name key of the
  // texts, each followed by one zero byte.
  std::string Name(std::initializer_list<std::string_view> texts) const;
  std::string Name(const std::vector<std::string>& texts) const;

  const X25519Identity& id() const { return id_; }
  const X25519Recipient& rcpt() const { return rcpt_; }

  // The HMAC state keyed with the name key, made once (wiped when the last
  // copy of the vault goes): a name then costs no keying of its own.
  struct NameState;

 private:
  Vault(X25519Identity id, X25519Recipient rcpt, std::shared_ptr<const NameState> names);
  X25519Identity id_;
  X25519Recipient rcpt_;
  std::shared_ptr<const NameState> names_;  // shared by copies
};

}  // namespace quillo::vault
