// What sealing and opening age files share: the sizes of the format, the
// key derivation, the chunk nonces and the buffers chunks are sealed and
// opened in. Private to the vault.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace quillo::vault {

inline constexpr std::size_t kChunk = 64 * 1024;
inline constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
inline constexpr std::size_t kEncChunk = kChunk + kTag;
inline constexpr std::size_t kFileKey = 16;
inline constexpr std::size_t kPayloadNonce = 16;
inline constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";

// A long stream is sealed in batches of this many chunks, and up to kInFlight
// batches are queued (the pool sealing them, the writer writing them) while
// the caller fills the next.
inline constexpr std::size_t kSealBatch = 16;
inline constexpr std::size_t kInFlight = 3;
// Chunks opened at once; their slots are the memory a long stream holds. As
// many as a sealed batch, so a long read's slots are kept batch buffers too:
// with fewer, a long read waits on the pool's wake-ups and the next file read
// more often than on opening.
inline constexpr std::size_t kBatch = kSealBatch;

using Key = std::array<std::uint8_t, 32>;

inline void EnsureSodium() {
  // Thread-safe and idempotent; picks the CPU's fastest implementations.
  static const int once = sodium_init();
  (void)once;
}

inline std::string_view Bytes(const void* p, std::size_t n) {
  return {static_cast<const char*>(p), n};
}
template <std::size_t N>
std::string_view Bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.data(), a.size());
}

// A key may be empty (HKDF with no salt); libsodium is then handed a valid
// pointer all the same.
void HmacSha256(std::uint8_t out[32], std::string_view key,
                std::initializer_list<std::string_view> parts);

// HKDF-SHA256 (RFC 5869) with one output block, all that age needs.
Key Hkdf(std::string_view ikm, std::string_view salt, std::string_view info);

// The 12-byte STREAM nonce: an 11-byte big-endian chunk counter and the flag
// of the last chunk.
inline void ChunkNonce(std::uint8_t nonce[12], std::uint64_t counter, bool last) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

// The buffers of whole batches that long streams gave back, wiped, kept for
// the next one: a new buffer is memory whose every page faults in again.
// Holds at most one long stream's batches.
class BatchBuffers {
 public:
  static constexpr std::size_t kBytes = kSealBatch * kEncChunk;

  static std::unique_ptr<std::uint8_t[]> Take();
  // `buf` must hold nothing secret: wiped, or ciphertext alone.
  static void Give(std::unique_ptr<std::uint8_t[]> buf);
};

// A buffer of chunk slots, each the size of one sealed chunk: chunk j's
// plaintext lies at slot j and is sealed in place, its tag after it, so that
// the sealed chunks of a batch lie one after the other as the file has them.
// A stream starts with one slot and grows to a batch step by step as it
// outlasts them. A decryptor's slots hold only ciphertext, which needs no
// wiping; an encryptor marks how far it placed plaintext (Wrote), and only
// that much is wiped, not a whole slot for a short entry.
class Slots {
 public:
  enum class Holds { Plaintext, Ciphertext };
  explicit Slots(std::size_t count, Holds holds = Holds::Plaintext)
      : wipe_(holds == Holds::Plaintext) {
    Resize(count);
  }
  ~Slots() { Release(); }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  std::uint8_t* at(std::size_t j) { return buf_.get() + j * kEncChunk; }
  std::uint8_t* get() { return buf_.get(); }
  std::size_t count() const { return count_; }
  // Plaintext was placed in the buffer up to byte `end`.
  void Wrote(std::size_t end) { dirty_ = std::max(dirty_, end); }
  // Keeps the first `keep` bytes.
  void Resize(std::size_t count, std::size_t keep = 0) {
    std::unique_ptr<std::uint8_t[]> bigger =
        count == kSealBatch ? BatchBuffers::Take()
                            : std::unique_ptr<std::uint8_t[]>(new std::uint8_t[count * kEncChunk]);
    if (buf_ && keep > 0) std::memcpy(bigger.get(), buf_.get(), keep);
    Release();
    buf_ = std::move(bigger);
    count_ = count;
    dirty_ = keep;
  }

 private:
  // Wipes what plaintext the buffer held; a batch's goes back to be used
  // again.
  void Release() {
    if (!buf_) return;
    if (wipe_) sodium_memzero(buf_.get(), std::min(dirty_, count_ * kEncChunk));
    dirty_ = 0;
    if (count_ == kSealBatch) BatchBuffers::Give(std::move(buf_));
    buf_.reset();
  }
  const bool wipe_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t count_ = 0;
  std::size_t dirty_ = 0;  // bytes from the start that may hold plaintext
};

}  // namespace quillo::vault
