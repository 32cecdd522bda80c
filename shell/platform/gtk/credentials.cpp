// The system keychain through libsecret: the Secret Service on the session bus
// (GNOME Keyring, KeePassXC, ...). One item per (service, account), in the
// default collection, found by those two attributes.
#include <libsecret/secret.h>

#include "platform/gtk/gtk_impl.h"

namespace quillo::platform::gtk {
namespace {

// The attributes "service" and "account" name an item; the schema's name is
// not matched, so `secret-tool lookup service <s> account <a>` finds it too.
const SecretSchema* schema() {
  static const SecretSchema s = {"io.quillo.desktop.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

CredentialError from_gerror(CredentialError::Kind kind, GError* e) {
  CredentialError out{kind, Error(e ? e->message : "the keychain gave no reason")};
  if (e) g_error_free(e);
  return out;
}

// The Secret Service with an open session, or why there is none to talk to.
std::expected<SecretService*, CredentialError> open_service() {
  GError* e = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (!service) return std::unexpected(from_gerror(CredentialError::Kind::Unavailable, e));
  return service;
}

GHashTable* attributes(const std::string& service, const std::string& account) {
  return secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(),
                                 nullptr);
}

class SecretCredentials final : public Credentials {
 public:
  std::expected<std::optional<std::string>, CredentialError> get_password(
      const std::string& service, const std::string& account) override {
    auto opened = open_service();
    if (!opened) return std::unexpected(opened.error());
    GHashTable* attrs = attributes(service, account);
    GError* e = nullptr;
    // Unlocks the item's collection when it is locked (a prompt, if the
    // keychain needs one).
    SecretValue* value = secret_service_lookup_sync(*opened, schema(), attrs, nullptr, &e);
    g_hash_table_unref(attrs);
    g_object_unref(*opened);
    if (e) return std::unexpected(from_gerror(CredentialError::Kind::Failed, e));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string password(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(password));
  }

  std::expected<void, CredentialError> set_password(const std::string& service,
                                                    const std::string& account,
                                                    const std::string& password) override {
    auto opened = open_service();
    if (!opened) return std::unexpected(opened.error());
    GHashTable* attrs = attributes(service, account);
    SecretValue* value =
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    std::string label = service + " (" + account + ")";
    GError* e = nullptr;
    // Replaces an item with the same attributes.
    gboolean ok = secret_service_store_sync(*opened, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, &e);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(*opened);
    if (!ok) return std::unexpected(from_gerror(CredentialError::Kind::Failed, e));
    return {};
  }
};

}  // namespace

std::unique_ptr<Credentials> make_secret_credentials() {
  return std::make_unique<SecretCredentials>();
}

}  // namespace quillo::platform::gtk
