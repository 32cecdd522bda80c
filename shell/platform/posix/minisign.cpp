/*
 * Turns the text of a key or signature file into fixed-size arrays, and checks Ed25519 signatures
 * over a digest that was hashed piece by piece. Both parsers split their text into lines, decode
 * the Base64 ones and check the decoded size before copying out of it. A caller feeds
 * PackageDigest, finishes it and passes the digest with the parsed key and signature to
 * verify_minisign. signed_version only reads text, so its answer counts only for a comment that
 * verify_minisign has accepted.
 */
#include "platform/posix/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace quillo::platform::posix {
namespace {

Result<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // Base64 never decodes to more bytes than it has characters, so the buffer is large enough. With
  // a null end pointer libsodium fails on text left over after the Base64, while the listed white
  // space is skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return Fail("no Base64");
  out.resize(len);
  return out;
}

// The file's lines: either `text` itself or the Base64 form of it.
Result<std::vector<std::string>> file_lines(std::string_view text) {
  std::string file;
  // Base64 has no colon, so the encoded form can't be mistaken for the file itself.
  if (text.starts_with("untrusted comment:")) {
    file = text;
  } else {
    auto decoded = base64_decode(text);
    if (!decoded) return Fail(decoded.error());
    file = std::move(*decoded);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t nl = file.find('\n', start);
    // Blank lines are kept, since the parsers address lines by position, but a final line end adds
    // none: "a\r\n\nb\n" gives "a", "" and "b".
    std::string line = file.substr(start, nl == std::string::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The caller must have checked that `from` holds at least `at` + N bytes.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::string& from, std::size_t at) {
  std::memcpy(out.data(), from.data() + at, N);
}

constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

PackageDigest::PackageDigest() {
  // Hashing works without it; verify_minisign reports a failed start.
  if (sodium_init() < 0) {
  }
  // No key, and a 64-byte result; finish() must ask for the same length.
  crypto_generichash_blake2b_init(&state_, nullptr, 0, 64);
}

void PackageDigest::update(std::string_view bytes) {
  crypto_generichash_blake2b_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size());
}

// Ends the hash state, which only the constructor sets up: call it once, after the last update,
// and use a new object for the next package.
std::array<std::uint8_t, 64> PackageDigest::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_blake2b_final(&state_, out.data(), out.size());
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto lines = file_lines(text);
  if (!lines || lines->size() < 2 || !(*lines)[0].starts_with("untrusted comment:"))
    return Fail("the update public key is no minisign public key");
  auto raw = base64_decode((*lines)[1]);
  // 42 bytes are the 2 of the tag, 8 of the id and 32 of the key, so the copies from offsets 2 and
  // 10 stay inside.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return Fail("the update public key is no minisign Ed25519 key");
  MinisignKey key;
  copy_to(key.key_id, *raw, 2);
  copy_to(key.key, *raw, 10);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = file_lines(text);
  if (!lines || lines->size() < 2 || !(*lines)[0].starts_with("untrusted comment:"))
    return Fail("the update's signature is no minisign signature");
  auto raw = base64_decode((*lines)[1]);
  if (!raw || raw->size() != 74) return Fail("the update's signature is no minisign signature");
  // The tags differ only in case: "Ed" is right in a key but marks the legacy kind in a signature.
  if (raw->substr(0, 2) == "Ed")
    return Fail("the update's signature is of the legacy kind, not over the package's digest");
  if (raw->substr(0, 2) != "ED") return Fail("the update's signature is of an unknown kind");
  MinisignSignature sig;
  copy_to(sig.key_id, *raw, 2);
  copy_to(sig.signature, *raw, 10);
  if (lines->size() < 4 || !(*lines)[2].starts_with(kTrusted))
    return Fail("the update's signature has no trusted comment");
  // Kept without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = (*lines)[2].substr(kTrusted.size());
  auto global = base64_decode((*lines)[3]);
  if (!global || global->size() != 64)
    return Fail("the update's signature has no signature of its trusted comment");
  copy_to(sig.global_signature, *global, 0);
  return sig;
}

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             const std::array<std::uint8_t, 64>& digest) {
  if (sodium_init() < 0) return Fail("can't start libsodium");
  // The id is just a label that allows a clearer error; the proof lies in the two checks below.
  if (key.key_id != sig.key_id) return Fail("the update was signed with another key");
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    return Fail("the signature does not match the update package");
  // The 64 signature bytes come first, then the comment, in the order they were signed. This ties
  // the comment to this signature, so one taken from another signature file fails.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()),
                          sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    return Fail("the signature's trusted comment was changed");
  return Ok();
}

Result<std::string> signed_version(std::string_view comment) {
  std::optional<std::string> version;
  for (;;) {
    std::size_t tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.starts_with("version:")) {
      // A repeat is refused even if both values are equal or the first is empty.
      if (version) return Fail("the update's signature names more than one version");
      version = std::string(field.substr(8));
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  if (!version || version->empty()) return Fail("the update's signature names no version");
  return *version;
}

}  // namespace quillo::platform::posix
