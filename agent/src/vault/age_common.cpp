#include "vault/age_common.h"

#include <mutex>
#include <vector>

namespace quillo::vault {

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
  HmacSha256(okm.data(), Bytes(prk), {info, std::string_view("\x01", 1)});
  sodium_memzero(prk.data(), prk.size());
  return okm;
}

namespace {

class KeptBatches {
 public:
  static KeptBatches& The() {
    // Never destroyed: a stream may give its buffers back while the process exits.
    static KeptBatches* b = new KeptBatches;
    return *b;
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> kept_;
};

}  // namespace

std::unique_ptr<std::uint8_t[]> BatchBuffers::Take() {
  KeptBatches& b = KeptBatches::The();
  {
    std::lock_guard<std::mutex> l(b.mu_);
    if (!b.kept_.empty()) {
      auto buf = std::move(b.kept_.back());
      b.kept_.pop_back();
      return buf;
    }
  }
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBytes]);
}

void BatchBuffers::Give(std::unique_ptr<std::uint8_t[]> buf) {
  KeptBatches& b = KeptBatches::The();
  std::lock_guard<std::mutex> l(b.mu_);
  if (b.kept_.size() < kInFlight + 1) b.kept_.push_back(std::move(buf));
}

}  // namespace quillo::vault
