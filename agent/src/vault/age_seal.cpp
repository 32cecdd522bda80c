#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/thread_annotations.h"
#include "vault/age.h"
#include "vault/age_common.h"
#include "vault/age_format.h"
#include "vault/chunk_aead.h"
#include "vault/file_keys.h"
#include "vault/parallel.h"

namespace quillo::vault {

namespace {

// Writes batches to dst in their order on a thread of its own once the pool
// has sealed them, so that reading what comes next, sealing and writing the
// file all overlap, and the sealed bytes go to the file from the slots they
// were sealed into.
class BatchWriter {
 public:
  // `first` is the batch being sealed now, the first to be queued.
  BatchWriter(Writer& dst, std::unique_ptr<Slots> first) : dst_(dst) {
    MutexLock l(mu_);
    owned_.push_back(std::move(first));
  }
  ~BatchWriter() {
    {
      MutexLock l(mu_);
      stop_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // A free batch to fill and seal into, waiting while all are queued; null
  // once a write failed (see Finish).
  Slots* Take() {
    MutexLock l(mu_);
    if (free_.empty() && owned_.size() <= kInFlight) {
      owned_.push_back(std::make_unique<Slots>(kSealBatch));
      return owned_.back().get();
    }
    while (free_.empty() && !err_) cv_.wait(l);
    if (err_) return nullptr;
    Slots* s = free_.back();
    free_.pop_back();
    return s;
  }

  // Queues the first `bytes` of a batch for writing once `sealing` is done.
  void Queue(Slots* s, std::size_t bytes, std::unique_ptr<ParallelBatch> sealing) {
    {
      MutexLock l(mu_);
      queue_.push_back(Queued{s, bytes, std::move(sealing)});
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
  }

  // Waits until every queued batch is written; the first failed write's error.
  Result<void> Finish() {
    {
      MutexLock l(mu_);
      while (!(queue_.empty() && !writing_) && !err_) cv_.wait(l);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    MutexLock l(mu_);
    if (err_) return Fail(*err_);
    return {};
  }

 private:
  void loop() {
    MutexLock l(mu_);
    for (;;) {
      while (queue_.empty() && !stop_) cv_.wait(l);
      if (queue_.empty() || err_) return;
      Queued q = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      l.unlock();
      q.sealing->Wait();  // and seals what the pool has not taken yet
      auto r = dst_.Write(q.slots->get(), q.bytes);
      l.lock();
      writing_ = false;
      free_.push_back(q.slots);
      if (!r) {
        err_ = r.error();
        queue_.clear();
      }
      cv_.notify_all();
    }
  }

  struct Queued {
    Slots* slots;
    std::size_t bytes;
    std::unique_ptr<ParallelBatch> sealing;
  };

  Writer& dst_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Slots>> owned_ QUILLO_GUARDED_BY(mu_);
  std::vector<Slots*> free_ QUILLO_GUARDED_BY(mu_);
  std::deque<Queued> queue_ QUILLO_GUARDED_BY(mu_);
  bool writing_ QUILLO_GUARDED_BY(mu_) = false;
  bool stop_ QUILLO_GUARDED_BY(mu_) = false;
  std::optional<Error> err_ QUILLO_GUARDED_BY(mu_);  // set once, by the thread
  std::thread thread_;                               // started under mu_, joined by the owner alone
};

}  // namespace

struct AgeEncryptor::State {
  Writer* dst = nullptr;
  Key key{};
  std::uint64_t counter = 0;
  // A stream fills its own slots, grown one step at a time; one that
  // outlasts a whole batch goes on in the batches of a writer thread, which
  // takes the slots over. The writer is declared last so that it stops
  // before anything it writes from is gone.
  std::unique_ptr<Slots> own = std::make_unique<Slots>(1);
  Slots* slots = own.get();
  std::size_t have = 0;  // plaintext bytes in the slots, filled in order
  bool closed = false;
  std::optional<Error> err;
  std::unique_ptr<BatchWriter> writer;

  ~State() {
    writer.reset();  // no sealing may still use the key
    sodium_memzero(key.data(), key.size());
  }

  std::size_t capacity() const { return slots->count() * kChunk; }
  bool canGrow() const { return slots->count() < kSealBatch; }
  // Keeps what is buffered.
  void Grow() {
    own->Resize(std::min(kSealBatch, 2 * own->count()), have + have / kChunk * kTag);
    slots = own.get();
  }

  // Seals chunk j of `bytes` of plaintext read from `from` (or, when null,
  // from the slots) into the slots, its tag after it. Only a final batch may
  // end in a short (or empty) chunk, and its last chunk carries the flag.
  static void SealOne(const Key& key, std::uint64_t counter, Slots& into, const std::uint8_t* from,
                      std::size_t bytes, bool final, std::size_t j) {
    std::size_t m = std::max<std::size_t>(1, (bytes + kChunk - 1) / kChunk);
    std::size_t len = std::min(kChunk, bytes - j * kChunk);
    std::uint8_t nonce[12];
    ChunkNonce(nonce, counter + j, final && j == m - 1);
    std::uint8_t* out = into.at(j);
    const std::uint8_t* in = from ? from + j * kChunk : out;
    // Only a failing library could refuse; the chunk then fails to open.
    (void)vault::SealChunk(out, out + len, in, len, nonce, key.data());
  }

  // Seals `bytes` of plaintext into the slots and writes them. A short
  // stream seals and writes at once (from `from` when given); a long one
  // queues each batch, which the pool seals and the writer writes meanwhile.
  Result<void> Seal(const std::uint8_t* from, std::size_t bytes, bool final) {
    std::size_t m = std::max<std::size_t>(1, (bytes + kChunk - 1) / kChunk);
    Slots& into = *slots;
    std::uint64_t first = counter;
    counter += m;
    have = 0;
    std::size_t sealed = bytes + m * kTag;
    Result<void> r;
    if (!writer && final) {
      ParallelFor(m, [&](std::size_t j) { SealOne(key, first, into, from, bytes, final, j); });
      r = dst->Write(into.get(), sealed);
    } else {
      if (from) {
        std::uint8_t* to = into.get();
        for (std::size_t j = 0; j < m; ++j) {
          const std::size_t len = std::min(kChunk, bytes - j * kChunk);
          std::memcpy(to + j * kEncChunk, from + j * kChunk, len);
          into.Wrote(j * kEncChunk + len);
        }
      }
      if (!writer) writer = std::make_unique<BatchWriter>(*dst, std::move(own));
      const Key* k = &key;
      Slots* at = &into;
      writer->Queue(&into, sealed,
                    std::make_unique<ParallelBatch>(m, [k, first, at, bytes, final](std::size_t j) {
                      SealOne(*k, first, *at, nullptr, bytes, final, j);
                    }));
      if (final) {
        r = writer->Finish();
      } else if ((slots = writer->Take()) == nullptr) {
        r = writer->Finish();
      }
    }
    if (!r) err = r.error();
    return r;
  }
};

AgeEncryptor::AgeEncryptor(std::unique_ptr<State> s) : s_(std::move(s)) {}
AgeEncryptor::~AgeEncryptor() = default;

namespace {

// A fresh header to `to` (up to the end of its MAC line), its file key and a
// payload nonce, from one read of the system's generator.
Result<void> SealHeader(const X25519Recipient& to, std::string& header, FileKeys::Key& fileKey,
                        std::uint8_t (&nonce)[kPayloadNonce]) {
  Key eph, share, shared;
  auto wipe = [&] {
    sodium_memzero(eph.data(), eph.size());
    sodium_memzero(shared.data(), shared.size());
  };
  std::uint8_t fresh[kFileKey + sizeof eph + kPayloadNonce];
  Result<void> rnd = RandomFill(fresh, sizeof fresh);
  if (!rnd) {
    sodium_memzero(fresh, sizeof fresh);
    return Fail(rnd.error());
  }
  std::memcpy(fileKey.data(), fresh, kFileKey);
  std::memcpy(eph.data(), fresh + kFileKey, eph.size());
  std::memcpy(nonce, fresh + kFileKey + eph.size(), kPayloadNonce);
  sodium_memzero(fresh, sizeof fresh);
  crypto_scalarmult_base(share.data(), eph.data());
  if (crypto_scalarmult(shared.data(), eph.data(), to.Bytes().data()) != 0 ||
      sodium_is_zero(shared.data(), shared.size())) {
    wipe();
    return Fail("age: invalid X25519 recipient");
  }
  std::string salt = std::string(Bytes(share)) + std::string(Bytes(to.Bytes()));
  Key wrapKey = Hkdf(Bytes(shared), salt, kX25519Label);
  wipe();
  static const std::uint8_t zeroNonce[12] = {};
  std::uint8_t wrapped[kFileKey + kTag];
  crypto_aead_chacha20poly1305_ietf_encrypt(wrapped, nullptr, fileKey.data(), kFileKey, nullptr, 0,
                                            nullptr, zeroNonce, wrapKey.data());
  sodium_memzero(wrapKey.data(), wrapKey.size());

  AgeStanza stanza{"X25519",
                   {Base64Encode(share.data(), share.size())},
                   std::string(Bytes(wrapped, sizeof wrapped))};
  header = MarshalAgeHeaderWithoutMac({stanza});
  Key macKey = Hkdf(Bytes(fileKey), {}, "header");
  std::uint8_t mac[32];
  HmacSha256(mac, Bytes(macKey), {header});
  sodium_memzero(macKey.data(), macKey.size());
  header += ' ';
  header += Base64Encode(mac, sizeof mac);
  header += '\n';
  return {};
}

}  // namespace

Result<std::unique_ptr<AgeEncryptor>> AgeEncryptor::Start(Writer& dst, const X25519Recipient& to,
                                                          FileKeys* keys, std::string_view name) {
  EnsureSodium();
  if (name.empty()) keys = nullptr;
  std::string header;
  FileKeys::Key fileKey{};
  struct Wipe {
    FileKeys::Key& k;
    ~Wipe() { sodium_memzero(k.data(), k.size()); }
  } wipeKey{fileKey};
  // The payload key is new for every file: a fresh nonce, also under a
  // header sealed before.
  std::uint8_t nonce[kPayloadNonce];
  if (keys != nullptr && keys->FindSealed(name, header, fileKey)) {
    if (auto r = RandomFill(nonce, sizeof nonce); !r) return Fail(r.error());
  } else {
    if (auto r = SealHeader(to, header, fileKey, nonce); !r) return Fail(r.error());
    if (keys != nullptr) keys->KeepSealed(name, header, fileKey);
  }
  header.append(Bytes(nonce, sizeof nonce));

  auto s = std::make_unique<State>();
  s->dst = &dst;
  s->key = Hkdf(Bytes(fileKey), Bytes(nonce, sizeof nonce), "payload");
  if (auto r = dst.Write(header); !r) return Fail(r.error());
  return std::unique_ptr<AgeEncryptor>(new AgeEncryptor(std::move(s)));
}

Result<void> AgeEncryptor::Write(const void* buf, std::size_t n) {
  State& s = *s_;
  if (s.err) return Fail(*s.err);
  if (s.closed) return Fail("age: write after close");
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    std::size_t cap = s.capacity();
    // Full slots wait until more data shows that their last chunk is not the
    // file's last.
    if (s.have == cap || (s.have == 0 && n > cap && s.canGrow())) {
      if (s.canGrow()) {
        s.Grow();  // a longer stream: seal in larger batches
      } else if (auto r = s.Seal(nullptr, s.have, false); !r) {
        return r;
      }
      continue;
    }
    if (s.have == 0 && n > cap) {
      // A whole batch of the caller's buffer at once.
      if (auto r = s.Seal(p, cap, false); !r) return r;
      p += cap;
      n -= cap;
      continue;
    }
    std::size_t k = std::min({cap - s.have, n, kChunk - s.have % kChunk});
    const std::size_t at = s.have / kChunk * kEncChunk + s.have % kChunk;
    std::memcpy(s.slots->get() + at, p, k);
    s.slots->Wrote(at + k);
    s.have += k;
    p += k;
    n -= k;
  }
  return {};
}

Result<void> AgeEncryptor::Close() {
  State& s = *s_;
  if (s.err) return Fail(*s.err);
  if (s.closed) return {};
  s.closed = true;
  // The last chunk is empty only when the whole payload is.
  return s.Seal(nullptr, s.have, true);
}

}  // namespace quillo::vault
