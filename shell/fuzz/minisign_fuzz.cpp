// Fuzzes the readers of minisign public keys and signatures and of the
// version a trusted comment names. A release server chooses the signature's
// bytes; nothing may crash, and a signature that reads back must not verify
// against a key it was not made with.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/posix/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillo::platform::posix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parse_minisign_key(in);
  auto sig = parse_minisign_signature(in);
  (void)signed_version(in);
  if (sig) {
    (void)signed_version(sig->trusted_comment);
    // The all-zero key signs nothing.
    MinisignKey key;
    key.key_id = sig->key_id;
    PackageDigest digest;
    digest.update(in);
    if (verify_minisign(key, *sig, digest.finish())) std::abort();
  }
  return 0;
}
