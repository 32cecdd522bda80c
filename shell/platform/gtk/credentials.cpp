// The system keychain through libsecret: the Secret Service on the session bus
// (GNOME Keyring, KeePassXC, ...). One item per (service, account), in the
// default collection, found by those two attributes.
//
// libsecret's one-call lookup answers NULL both for "no item" and for an
// unlock prompt the user dismissed; a missing key makes the shell start over
// with a new one, so the search and the unlocking are done here step by
// step, and only a search of unlocked collections that finds nothing counts
// as "no entry".
#include <libsecret/secret.h>

#include <memory>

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

CredentialError failed(std::string text) {
  return CredentialError{CredentialError::Kind::Failed, Error(std::move(text))};
}

// Owners of what libsecret hands out.
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, ObjectUnref>;
struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using OwnedList = std::unique_ptr<GList, ListFree>;
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The Secret Service with an open session and its collections loaded, or why
// there is none to talk to.
std::expected<Owned<SecretService>, CredentialError> open_service() {
  GError* e = nullptr;
  SecretService* service =
      secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                              SECRET_SERVICE_LOAD_COLLECTIONS),
                              nullptr, &e);
  if (!service) return std::unexpected(from_gerror(CredentialError::Kind::Unavailable, e));
  return Owned<SecretService>(service);
}

std::unique_ptr<GHashTable, TableUnref> attributes(const std::string& service,
                                                   const std::string& account) {
  return std::unique_ptr<GHashTable, TableUnref>(secret_attributes_build(
      schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

// The items of (service, account), locked ones included; nothing is unlocked.
std::expected<OwnedList, CredentialError> search(SecretService* service, const std::string& name,
                                                 const std::string& account) {
  auto attrs = attributes(name, account);
  GError* e = nullptr;
  GList* items =
      secret_service_search_sync(service, schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &e);
  if (e) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(from_gerror(CredentialError::Kind::Failed, e));
  }
  return OwnedList(items);
}

// Unlocks `objects` (items or collections), which may show the keychain's
// prompt. A dismissed prompt unlocks nothing and is no error to libsecret:
// here it is one, since what stays locked cannot be read.
std::expected<void, CredentialError> unlock(SecretService* service, GList* objects) {
  GList* unlocked = nullptr;
  GError* e = nullptr;
  secret_service_unlock_sync(service, objects, nullptr, &unlocked, &e);
  OwnedList owned(unlocked);
  if (e) return std::unexpected(from_gerror(CredentialError::Kind::Failed, e));
  if (g_list_length(unlocked) < g_list_length(objects))
    return std::unexpected(failed("the keychain stayed locked (its unlock prompt was dismissed)"));
  return {};
}

// The collections that are locked now, each with a reference of its own.
OwnedList locked_collections(SecretService* service) {
  OwnedList all(secret_service_get_collections(service));
  GList* locked = nullptr;
  for (GList* l = all.get(); l; l = l->next) {
    auto* collection = static_cast<SecretCollection*>(l->data);
    if (secret_collection_get_locked(collection))
      locked = g_list_prepend(locked, g_object_ref(collection));
  }
  return OwnedList(locked);
}

class SecretCredentials final : public Credentials {
 public:
  std::expected<std::optional<std::string>, CredentialError> get_password(
      const std::string& service, const std::string& account) override {
    auto opened = open_service();
    if (!opened) return std::unexpected(opened.error());
    SecretService* s = opened->get();
    auto items = search(s, service, account);
    if (!items) return std::unexpected(items.error());
    if (!*items) {
      // A keychain may keep the items of a locked collection out of a search:
      // "no entry" holds only once every collection is unlocked.
      OwnedList locked = locked_collections(s);
      if (!locked) return std::optional<std::string>();
      if (auto u = unlock(s, locked.get()); !u) return std::unexpected(u.error());
      items = search(s, service, account);
      if (!items) return std::unexpected(items.error());
      if (!*items) return std::optional<std::string>();
    }
    auto* item = static_cast<SecretItem*>((*items)->data);
    if (secret_item_get_locked(item)) {
      GList one = {item, nullptr, nullptr};
      if (auto u = unlock(s, &one); !u) return std::unexpected(u.error());
    }
    GError* e = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &e))
      return std::unexpected(from_gerror(CredentialError::Kind::Failed, e));
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) return std::unexpected(failed("the keychain gave no secret for the entry"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  std::expected<void, CredentialError> set_password(const std::string& service,
                                                    const std::string& account,
                                                    const std::string& password) override {
    auto opened = open_service();
    if (!opened) return std::unexpected(opened.error());
    return store(opened->get(), service, account, password);
  }

  std::expected<void, CredentialError> add_password(const std::string& service,
                                                    const std::string& account,
                                                    const std::string& password) override {
    auto opened = open_service();
    if (!opened) return std::unexpected(opened.error());
    auto items = search(opened->get(), service, account);
    if (!items) return std::unexpected(items.error());
    if (*items) return std::unexpected(failed("the keychain holds an entry for it already"));
    return store(opened->get(), service, account, password);
  }

 private:
  // Replaces an item with the same attributes.
  static std::expected<void, CredentialError> store(SecretService* s, const std::string& service,
                                                    const std::string& account,
                                                    const std::string& password) {
    auto attrs = attributes(service, account);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    std::string label = service + " (" + account + ")";
    GError* e = nullptr;
    gboolean ok = secret_service_store_sync(s, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value.get(), nullptr, &e);
    if (!ok) return std::unexpected(from_gerror(CredentialError::Kind::Failed, e));
    return {};
  }
};

}  // namespace

std::unique_ptr<Credentials> make_secret_credentials() {
  return std::make_unique<SecretCredentials>();
}

}  // namespace quillo::platform::gtk
