/*
 * Turns a small secret into a self-describing text and back. Protect first tries to encrypt it
 * under a fresh random key that it leaves in the Secret Service, and on failure there falls back
 * to plain base64 under a different first line. Unprotect and protectionOf both go through parse,
 * which reads that first line and so decides which way the body is opened. The text carries all
 * that is needed to find the key again, so nothing is remembered between calls. Protect and
 * Unprotect start libsodium themselves before they use it.
 */
#include "quillo-agent/protect.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <libsecret/secret.h>
#include <sodium.h>

#include "base/random.h"
#include "base/strings.h"

namespace quillo::agent {

namespace {

// These words are both written by Protect and matched by parse, so changing one makes texts
// already stored unreadable. The blank at the end of kMagic separates it from the protection's
// name.
constexpr std::string_view kMagic = "quillo-protected v1 ";
constexpr std::string_view kKeychainName = "secret-service";
constexpr std::string_view kFileName = "file-permissions";

// Storing and looking up share this schema. With SECRET_SCHEMA_NONE its name takes part in the
// match, so under another name existing items would no longer be found. It is static because only
// a pointer is handed out, and the null entry ends the attribute list.
const SecretSchema* wrapSchema() {
  static const SecretSchema schema = {
      "io.quillo.desktop.WrappingKey",
      SECRET_SCHEMA_NONE,
      {{"id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using OwnedGError = std::unique_ptr<GError, GErrorFree>;

struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using OwnedPassword = std::unique_ptr<gchar, PasswordFree>;

// A wrapping key that is wiped when it goes away.
struct WrapKey {
  unsigned char k[crypto_secretbox_KEYBYTES];
  // Copying is deleted so that no second copy of the key arises through this type; sodium_memzero
  // is used because a plain memset before the end of life may be optimised away.
  WrapKey() = default;
  WrapKey(const WrapKey&) = delete;
  WrapKey& operator=(const WrapKey&) = delete;
  ~WrapKey() { sodium_memzero(k, sizeof k); }
};

// Only a bus that is already there counts: starting one of our own
// (autolaunch) would leave a daemon behind for a development convenience.
bool sessionBusPresent() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A set address is believed without connecting; if nothing answers there, the libsecret call
  // reports it.
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string base64Encode(const unsigned char* p, std::size_t n) {
  // The length macro counts the terminating zero: 3 bytes need 4 characters and so give 5.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

Result<std::vector<unsigned char>> base64Decode(std::string_view s) {
  // Rounded up with room to spare: 8 characters get 9 bytes though they decode to 6 at most. The
  // real length comes back in n.
  std::vector<unsigned char> out(s.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, so a blank or line break inside the body is an error.
  // Decoding can succeed and still stop early, which the comparison of end with the end of the
  // input catches.
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != s.data() + s.size()) {
    return Fail("protected text: bad base64");
  }
  out.resize(n);
  return out;
}

std::string errorText(const OwnedGError& e) {
  return e && e->message ? e->message : "unknown Secret Service failure";
}

// Makes a new wrapping key and item id on each call, so protecting the same secret twice gives
// different texts. The key is stored before anything is encrypted: no text is returned whose key
// was not accepted by the Secret Service.
Result<std::string> protectWithKeychain(std::string_view plain) {
  if (!sessionBusPresent()) return Fail("no session bus");
  WrapKey key;
  if (auto r = RandomFill(key.k, sizeof key.k); !r) return Fail(r.error());
  auto id = RandomHex(16);
  if (!id) return Fail(id.error());

  // The keychain keeps the key as text; the hex form is wiped after use too.
  std::string hex = HexEncode(key.k, sizeof key.k);
  GError* raw = nullptr;
  gboolean stored = secret_password_store_sync(
      wrapSchema(), SECRET_COLLECTION_DEFAULT, "Quillo development cache key (wrapping key)",
      hex.c_str(), nullptr, &raw, "id", id->c_str(), nullptr);
  OwnedGError err(raw);
  // Done before the result is checked, so the hex form is wiped on failure as well.
  sodium_memzero(hex.data(), hex.size());
  if (!stored) return Fail("Secret Service: " + errorText(err));

  // Laid out as nonce, then authentication tag and ciphertext. With 24 and 16 bytes for the first
  // two, a secret of 32 bytes makes 72, or 96 characters of base64.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                    plain.size());
  if (auto r = RandomFill(sealed.data(), crypto_secretbox_NONCEBYTES); !r) return Fail(r.error());
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        sealed.data(), key.k);
  return std::string(kMagic) + std::string(kKeychainName) + " " + *id + "\n" +
         base64Encode(sealed.data(), sealed.size());
}

Result<std::string> unprotectWithKeychain(std::string_view id, std::string_view body) {
  if (!sessionBusPresent()) return Fail("protected text: the Secret Service is not reachable");
  // The id is a view into a longer text, and the C call needs a terminated string.
  std::string idText(id);
  GError* raw = nullptr;
  OwnedPassword hex(
      secret_password_lookup_sync(wrapSchema(), nullptr, &raw, "id", idText.c_str(), nullptr));
  OwnedGError err(raw);
  // The lookup returns null both on failure and when no item matches; only the error tells them
  // apart, so it is checked first.
  if (err) return Fail("Secret Service: " + errorText(err));
  if (!hex) return Fail("protected text: its wrapping key is not in the Secret Service");

  WrapKey key;
  std::size_t n = 0;
  std::string_view h(hex.get());
  // Text that is too long or not hex fails in the call itself. A shorter key would pass it, 62
  // digits giving 31 bytes, hence the check of n.
  if (sodium_hex2bin(key.k, sizeof key.k, h.data(), h.size(), nullptr, &n, nullptr) != 0 ||
      n != sizeof key.k) {
    return Fail("protected text: bad wrapping key in the Secret Service");
  }
  auto sealed = base64Decode(body);
  if (!sealed) return Fail(sealed.error());
  // Must come before the subtractions below, which are unsigned and would wrap around. Exactly
  // nonce plus tag is allowed and stands for an empty secret.
  if (sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return Fail("protected text: too short");
  }
  std::string plain(sealed->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 sealed->data() + crypto_secretbox_NONCEBYTES,
                                 sealed->size() - crypto_secretbox_NONCEBYTES, sealed->data(),
                                 key.k) != 0) {
    // Reached when the tag does not match, so a changed body or a wrong key gives an error instead
    // of garbage.
    return Fail("protected text: cannot be opened with its wrapping key");
  }
  return plain;
}

struct Parsed {
  Protection how;
  std::string_view id;    // the keychain item, for Protection::keychain
  std::string_view body;  // the second line
};

// The views in the result point into the caller's text, which has to outlive them. The body is not
// decoded here, so a damaged one still parses.
std::optional<Parsed> parse(std::string_view text) {
  text = TrimSpace(text);
  if (!HasPrefix(text, kMagic)) return std::nullopt;
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  // The magic holds no line feed, so nl lies at or after its end and the length cannot go below
  // zero.
  std::string_view head = TrimSpace(text.substr(kMagic.size(), nl - kMagic.size()));
  std::string_view body = TrimSpace(text.substr(nl + 1));
  if (head == kFileName) return Parsed{Protection::filePermissions, {}, body};
  if (HasPrefix(head, std::string(kKeychainName) + " ")) {
    std::string_view id = TrimSpace(head.substr(kKeychainName.size() + 1));
    if (!id.empty()) return Parsed{Protection::keychain, id, body};
  }
  return std::nullopt;
}

}  // namespace

// Any failure on the keychain path leads to the fallback, not just a missing bus, so a caller who
// cares must ask protectionOf about the result. The reason is written only on fallback.
Result<std::string> Protect(std::string_view plain, std::string* fallbackReason) {
  if (sodium_init() < 0) return Fail("libsodium cannot start");
  auto kept = protectWithKeychain(plain);
  if (kept) return kept;
  if (fallbackReason != nullptr) *fallbackReason = kept.error().Text();
  return std::string(kMagic) + std::string(kFileName) + "\n" +
         base64Encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
}

Result<std::string> Unprotect(std::string_view text) {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return Fail("libsodium cannot start");
  auto p = parse(text);
  if (!p) return Fail("protected text: unknown form");
  if (p->how == Protection::keychain) return unprotectWithKeychain(p->id, p->body);
  auto plain = base64Decode(p->body);
  if (!plain) return Fail(plain.error());
  return std::string(plain->begin(), plain->end());
}

std::optional<Protection> protectionOf(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::nullopt;
  return p->how;
}

}  // namespace quillo::agent
