/*
 * Provides the HMAC-SHA256 and HKDF steps for age keys and recycles the batch-sized buffers of
 * long streams. Hkdf runs HmacSha256 twice, first to extract, then to expand. Take and Give share
 * one process-wide stack of buffers behind a mutex; Slots calls them when it takes on or releases
 * a full batch.
 */
#include "vault/age_common.h"

#include <vector>

#include "base/thread_annotations.h"
#include "vault/age.h"
#include "vault/chunk_aead.h"

namespace quillo::vault {

void PrepareAge() {
  EnsureSodium();
  PrepareChunks();
}

void HmacSha256(std::uint8_t out[32], std::string_view key,
                std::initializer_list<std::string_view> parts) {
  static const unsigned char zero = 0;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(
      &st, key.empty() ? &zero : reinterpret_cast<const unsigned char*>(key.data()), key.size());
  for (auto p : parts) {
    if (!p.empty()) {
      crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(p.data()),
                                    p.size());
    }
  }
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

Key Hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  Key prk, okm;
  HmacSha256(prk.data(), salt, {ikm});
  // Expand, first block only: HMAC(prk, info || 0x01), whose 32 bytes fill the whole Key.
  HmacSha256(okm.data(), Bytes(prk), {info, std::string_view("\x01", 1)});
  sodium_memzero(prk.data(), prk.size());
  return okm;
}

namespace {

struct KeptBatches {
  static KeptBatches& The() {
    // Never destroyed: a stream may give its buffers back while the process exits.
    static KeptBatches* b = new KeptBatches;
    return *b;
  }
  Mutex mu;
  std::vector<std::unique_ptr<std::uint8_t[]>> kept QUILLO_GUARDED_BY(mu);
};

}  // namespace

std::unique_ptr<std::uint8_t[]> BatchBuffers::Take() {
  KeptBatches& b = KeptBatches::The();
  {
    MutexLock l(b.mu);
    if (!b.kept.empty()) {
      auto buf = std::move(b.kept.back());
      b.kept.pop_back();
      return buf;
    }
  }
  // Allocated outside the lock and uninitialized, so write before reading.
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBytes]);
}

void BatchBuffers::Give(std::unique_ptr<std::uint8_t[]> buf) {
  KeptBatches& b = KeptBatches::The();
  MutexLock l(b.mu);
  // With kInFlight = 3 at most 4 buffers stay; a fifth is freed.
  if (b.kept.size() < kInFlight + 1) b.kept.push_back(std::move(buf));
}

}  // namespace quillo::vault
