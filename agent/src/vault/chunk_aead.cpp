#include "vault/chunk_aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstring>
#include <memory>

namespace quillo::vault {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// The library's implementation, looked up once for every thread: the first
// look-up in a process builds the library's tables of algorithms, which takes
// milliseconds, and every later one with the library's own name costs more
// than a chunk. Null when the look-up failed; the contexts then name the
// cipher themselves.
const EVP_CIPHER* Cipher() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> fetched(
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  return fetched != nullptr ? fetched.get() : EVP_chacha20_poly1305();
}

// One context per thread and direction, set to the cipher once; each chunk
// only sets its key and nonce.
class Context {
 public:
  explicit Context(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    if (ctx_ != nullptr &&
        EVP_CipherInit_ex(ctx_, Cipher(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~Context() { EVP_CIPHER_CTX_free(ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  EVP_CIPHER_CTX* Start(const std::uint8_t key[32], const std::uint8_t nonce[12]) {
    if (ctx_ == nullptr ||
        EVP_CipherInit_ex(ctx_, nullptr, nullptr, key, nonce, encrypt_ ? 1 : 0) != 1) {
      return nullptr;
    }
    return ctx_;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
};

}  // namespace

void PrepareChunks() { (void)Cipher(); }

bool SealChunk(std::uint8_t* out, std::uint8_t tag[16], const std::uint8_t* in, std::size_t len,
               const std::uint8_t nonce[12], const std::uint8_t key[32]) {
  thread_local Context context(true);
  EVP_CIPHER_CTX* ctx = context.Start(key, nonce);
  int n = 0, fin = 0;
  return ctx != nullptr && len <= INT_MAX &&
         (len == 0 || EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1) &&
         EVP_EncryptFinal_ex(ctx, out + n, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

bool OpenChunk(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
               const std::uint8_t tag[16], const std::uint8_t nonce[12],
               const std::uint8_t key[32]) {
  thread_local Context context(false);
  EVP_CIPHER_CTX* ctx = context.Start(key, nonce);
  int n = 0, fin = 0;
  // The library writes the plaintext before it checks the tag.
  std::uint8_t expected[16];
  std::memcpy(expected, tag, sizeof expected);
  bool ok = ctx != nullptr && len <= INT_MAX &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, expected) == 1 &&
            (len == 0 || EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1) &&
            EVP_DecryptFinal_ex(ctx, out + n, &fin) == 1;
  if (!ok) sodium_memzero(out, len);
  return ok;
}

}  // namespace quillo::vault
