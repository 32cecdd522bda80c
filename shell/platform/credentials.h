// The system keychain: one secret per service name and account name.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error.h"

namespace quillo::platform {

// Why the keychain could not answer.
struct CredentialError {
  enum class Kind {
    Unavailable,  // no keychain to talk to (no service, locked and cannot be unlocked)
    Failed,       // the keychain answered with an error
  };
  Kind kind = Kind::Failed;
  Error error{""};
};

class Credentials {
 public:
  virtual ~Credentials() = default;
  // The secret of (service, account). nullopt only when the keychain was
  // searched whole and holds no such entry: a keychain that stays locked (its
  // unlock prompt dismissed) or fails in any way is an error, never "no entry".
  // Blocks (it may show the keychain's unlock prompt): call from a task.
  virtual std::expected<std::optional<std::string>, CredentialError> get_password(
      const std::string& service, const std::string& account) = 0;
  // Creates or replaces the entry. Blocks: call from a task.
  virtual std::expected<void, CredentialError> set_password(const std::string& service,
                                                            const std::string& account,
                                                            const std::string& password) = 0;
  // Creates the entry only when there is none: an existing entry is never
  // replaced (that is an error of kind Failed). Blocks: call from a task.
  virtual std::expected<void, CredentialError> add_password(const std::string& service,
                                                            const std::string& account,
                                                            const std::string& password) = 0;
};

}  // namespace quillo::platform
