#include "vault/age.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/strings.h"
#include "vault/age_format.h"
#include "vault/chunk_aead.h"
#include "vault/parallel.h"

namespace quillo::vault {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t kEncChunk = kChunk + kTag;
constexpr std::size_t kFileKey = 16;
constexpr std::size_t kPayloadNonce = 16;
constexpr std::size_t kHeaderReadSize = 4096;
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kSecretHrp = "age-secret-key-";
constexpr std::string_view kPublicHrp = "age";

using Key = std::array<std::uint8_t, 32>;

void EnsureSodium() {
  // Thread-safe and idempotent; picks the CPU's fastest implementations.
  static const int once = sodium_init();
  (void)once;
}

std::string_view Bytes(const void* p, std::size_t n) { return {static_cast<const char*>(p), n}; }
template <std::size_t N>
std::string_view Bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.data(), a.size());
}

// A key may be empty (HKDF with no salt); libsodium is then handed a valid
// pointer all the same.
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

// HKDF-SHA256 (RFC 5869) with one output block, all that age needs.
Key Hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  Key prk, okm;
  HmacSha256(prk.data(), salt, {ikm});
  HmacSha256(okm.data(), Bytes(prk), {info, std::string_view("\x01", 1)});
  sodium_memzero(prk.data(), prk.size());
  return okm;
}

// --- Bech32 (BIP 173 checksum, without its 90-character limit) -------------

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t Polymod(std::string_view hrp, const std::vector<std::uint8_t>& data) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  std::uint32_t chk = 1;
  auto step = [&](std::uint8_t v) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  };
  for (unsigned char c : hrp) step(c >> 5);
  step(0);
  for (unsigned char c : hrp) step(c & 31);
  for (auto v : data) step(v);
  return chk;
}

std::string Bech32Encode(std::string_view hrp, const std::uint8_t* data, std::size_t n) {
  std::vector<std::uint8_t> groups;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back((acc >> bits) & 31);
    }
  }
  if (bits > 0) groups.push_back((acc << (5 - bits)) & 31);
  std::vector<std::uint8_t> withChk = groups;
  withChk.insert(withChk.end(), 6, 0);
  std::uint32_t mod = Polymod(hrp, withChk) ^ 1;
  std::string out(hrp);
  out += '1';
  for (auto g : groups) out += kCharset[g];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  sodium_memzero(groups.data(), groups.size());
  sodium_memzero(withChk.data(), withChk.size());
  return out;
}

struct Bech32 {
  std::string hrp;  // as written
  std::string data;
  ~Bech32() { sodium_memzero(data.data(), data.size()); }
};

// Decodes into out, or returns the reason it cannot.
std::optional<std::string> Bech32Decode(std::string_view s, Bech32& out) {
  bool lower = false, upper = false;
  for (char c : s) {
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return "mixed case";
  auto pos = s.rfind('1');
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > s.size()) {
    return "separator '1' at invalid position";
  }
  for (unsigned char c : s.substr(0, pos)) {
    if (c < 33 || c > 126) return "invalid character in human-readable part";
  }
  std::string hrpLower = AsciiLower(s.substr(0, pos));
  std::vector<std::uint8_t> groups;
  groups.reserve(s.size() - pos - 1);
  for (char c : s.substr(pos + 1)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const char* at = c == 0 ? nullptr : std::strchr(kCharset, c);
    if (at == nullptr) {
      sodium_memzero(groups.data(), groups.size());
      return "invalid character in data part";
    }
    groups.push_back(static_cast<std::uint8_t>(at - kCharset));
  }
  std::optional<std::string> err;
  if (Polymod(hrpLower, groups) != 1) {
    err = "invalid checksum";
  } else {
    std::uint32_t acc = 0;
    int bits = 0;
    std::string bytes;
    for (std::size_t i = 0; i + 6 < groups.size(); ++i) {
      acc = (acc << 5) | groups[i];
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        bytes += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    if (bits >= 5) {
      err = "illegal zero padding";
    } else if ((acc & ((1u << bits) - 1)) != 0) {
      err = "non-zero padding";
    } else {
      out.hrp = std::string(s.substr(0, pos));
      out.data = std::move(bytes);
    }
    sodium_memzero(bytes.data(), bytes.size());
    acc = 0;
  }
  sodium_memzero(groups.data(), groups.size());
  return err;
}

Error Malformed(const Error& sentinel, std::string_view reason) {
  return Error::Wrap(sentinel.Text() + ": " + std::string(reason), sentinel);
}

// The 12-byte STREAM nonce: an 11-byte big-endian chunk counter and the flag
// of the last chunk.
void ChunkNonce(std::uint8_t nonce[12], std::uint64_t counter, bool last) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

}  // namespace

const Error& ErrMalformedSecretKey() {
  static const Error e("malformed secret key");
  return e;
}

const Error& ErrMalformedRecipient() {
  static const Error e("malformed recipient");
  return e;
}

const Error& ErrNoIdentityMatch() {
  static const Error e("age: no identity matched any of the recipients");
  return e;
}

// --- Keys --------------------------------------------------------------------

Result<X25519Recipient> X25519Recipient::Parse(std::string_view text) {
  Bech32 b;
  if (auto err = Bech32Decode(text, b)) return Fail(Malformed(ErrMalformedRecipient(), *err));
  if (AsciiLower(b.hrp) != kPublicHrp) {
    return Fail(Malformed(ErrMalformedRecipient(), "unknown type \"" + b.hrp + "\""));
  }
  if (b.data.size() != 32) return Fail(Malformed(ErrMalformedRecipient(), "invalid X25519 key"));
  X25519Recipient r;
  std::memcpy(r.pub_.data(), b.data.data(), 32);
  return r;
}

std::string X25519Recipient::String() const {
  return Bech32Encode(kPublicHrp, pub_.data(), pub_.size());
}

Result<X25519Identity> X25519Identity::FromSecret(const std::uint8_t* secret) {
  EnsureSodium();
  X25519Identity id;
  std::memcpy(id.secret_.data(), secret, 32);
  if (crypto_scalarmult_base(id.public_.data(), id.secret_.data()) != 0) {
    return Fail(Malformed(ErrMalformedSecretKey(), "invalid X25519 secret key"));
  }
  return id;
}

Result<X25519Identity> X25519Identity::Generate() {
  Key secret;
  if (auto r = RandomFill(secret.data(), secret.size()); !r) return Fail(r.error());
  auto id = FromSecret(secret.data());
  sodium_memzero(secret.data(), secret.size());
  return id;
}

Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  Bech32 b;
  if (auto err = Bech32Decode(text, b)) return Fail(Malformed(ErrMalformedSecretKey(), *err));
  if (AsciiLower(b.hrp) != kSecretHrp) {
    return Fail(Malformed(ErrMalformedSecretKey(), "unknown type \"" + b.hrp + "\""));
  }
  if (b.data.size() != 32) {
    return Fail(Malformed(ErrMalformedSecretKey(), "invalid X25519 secret key"));
  }
  return FromSecret(reinterpret_cast<const std::uint8_t*>(b.data.data()));
}

std::string X25519Identity::String() const {
  std::string s = Bech32Encode(kSecretHrp, secret_.data(), secret_.size());
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

X25519Recipient X25519Identity::Recipient() const {
  X25519Recipient r;
  r.pub_ = public_;
  return r;
}

X25519Identity::~X25519Identity() { sodium_memzero(secret_.data(), secret_.size()); }

// --- Encryption --------------------------------------------------------------

namespace {

// A long stream is sealed in batches of this many chunks, and up to kInFlight
// batches are queued (the pool sealing them, the writer writing them) while
// the caller fills the next.
constexpr std::size_t kSealBatch = 16;
constexpr std::size_t kInFlight = 3;
// Chunks opened at once; their slots are the memory a long stream holds. As
// many as a sealed batch, so a long read's slots are kept batch buffers too:
// with fewer, a long read waits on the pool's wake-ups and the next file read
// more often than on opening.
constexpr std::size_t kBatch = kSealBatch;

// The buffers of whole batches that long streams gave back, wiped, kept for
// the next one: a new buffer is memory whose every page faults in again.
// Holds at most one long stream's batches.
class BatchBuffers {
 public:
  static constexpr std::size_t kBytes = kSealBatch * kEncChunk;

  static std::unique_ptr<std::uint8_t[]> Take() {
    BatchBuffers& b = The();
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

  // `buf` must be wiped.
  static void Give(std::unique_ptr<std::uint8_t[]> buf) {
    BatchBuffers& b = The();
    std::lock_guard<std::mutex> l(b.mu_);
    if (b.kept_.size() < kInFlight + 1) b.kept_.push_back(std::move(buf));
  }

 private:
  static BatchBuffers& The() {
    // Never destroyed: a stream may give its buffers back while the process exits.
    static BatchBuffers* b = new BatchBuffers;
    return *b;
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> kept_;
};

// A buffer of chunk slots, each the size of one sealed chunk: chunk j's
// plaintext lies at slot j and is sealed in place, its tag after it, so that
// the sealed chunks of a batch lie one after the other as the file has them.
// A stream starts with one slot and grows to a batch step by step as it
// outlasts them.
class Slots {
 public:
  explicit Slots(std::size_t count) { Resize(count); }
  ~Slots() { Release(); }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  std::uint8_t* at(std::size_t j) { return buf_.get() + j * kEncChunk; }
  std::uint8_t* get() { return buf_.get(); }
  std::size_t count() const { return count_; }
  // Keeps the first `keep` bytes.
  void Resize(std::size_t count, std::size_t keep = 0) {
    std::unique_ptr<std::uint8_t[]> bigger =
        count == kSealBatch ? BatchBuffers::Take()
                            : std::unique_ptr<std::uint8_t[]>(new std::uint8_t[count * kEncChunk]);
    if (buf_ && keep > 0) std::memcpy(bigger.get(), buf_.get(), keep);
    Release();
    buf_ = std::move(bigger);
    count_ = count;
  }

 private:
  // Wipes the buffer; a batch's goes back to be used again.
  void Release() {
    if (!buf_) return;
    sodium_memzero(buf_.get(), count_ * kEncChunk);
    if (count_ == kSealBatch) BatchBuffers::Give(std::move(buf_));
    buf_.reset();
  }
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t count_ = 0;
};

// Writes batches to dst in their order on a thread of its own once the pool
// has sealed them, so that reading what comes next, sealing and writing the
// file all overlap, and the sealed bytes go to the file from the slots they
// were sealed into.
class BatchWriter {
 public:
  // `first` is the batch being sealed now, the first to be queued.
  BatchWriter(Writer& dst, std::unique_ptr<Slots> first) : dst_(dst) {
    owned_.push_back(std::move(first));
  }
  ~BatchWriter() {
    {
      std::lock_guard<std::mutex> l(mu_);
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
    std::unique_lock<std::mutex> l(mu_);
    if (free_.empty() && owned_.size() <= kInFlight) {
      owned_.push_back(std::make_unique<Slots>(kSealBatch));
      return owned_.back().get();
    }
    cv_.wait(l, [&] { return !free_.empty() || err_; });
    if (err_) return nullptr;
    Slots* s = free_.back();
    free_.pop_back();
    return s;
  }

  // Queues the first `bytes` of a batch for writing once `sealing` is done.
  void Queue(Slots* s, std::size_t bytes, std::unique_ptr<ParallelBatch> sealing) {
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back(Queued{s, bytes, std::move(sealing)});
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
  }

  // Waits until every queued batch is written; the first failed write's error.
  Result<void> Finish() {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return (queue_.empty() && !writing_) || err_; });
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (err_) return Fail(*err_);
    return {};
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !queue_.empty() || stop_; });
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

  Writer& dst_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slots>> owned_;  // guarded by mu_
  std::condition_variable cv_;
  std::vector<Slots*> free_;  // guarded by mu_
  struct Queued {
    Slots* slots;
    std::size_t bytes;
    std::unique_ptr<ParallelBatch> sealing;
  };
  std::deque<Queued> queue_;  // guarded by mu_
  bool writing_ = false;      // guarded by mu_
  bool stop_ = false;         // guarded by mu_
  std::optional<Error> err_;  // guarded by mu_; set once, by the thread
  std::thread thread_;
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
          std::memcpy(to + j * kEncChunk, from + j * kChunk, std::min(kChunk, bytes - j * kChunk));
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

Result<std::unique_ptr<AgeEncryptor>> AgeEncryptor::Start(Writer& dst, const X25519Recipient& to) {
  EnsureSodium();
  std::uint8_t fileKey[kFileKey];
  Key eph, share, shared;
  std::uint8_t nonce[kPayloadNonce];
  auto wipe = [&] {
    sodium_memzero(fileKey, sizeof fileKey);
    sodium_memzero(eph.data(), eph.size());
    sodium_memzero(shared.data(), shared.size());
  };
  Result<void> rnd = RandomFill(fileKey, sizeof fileKey);
  if (rnd) rnd = RandomFill(eph.data(), eph.size());
  if (rnd) rnd = RandomFill(nonce, sizeof nonce);
  if (!rnd) {
    wipe();
    return Fail(rnd.error());
  }
  crypto_scalarmult_base(share.data(), eph.data());
  if (crypto_scalarmult(shared.data(), eph.data(), to.Bytes().data()) != 0 ||
      sodium_is_zero(shared.data(), shared.size())) {
    wipe();
    return Fail("age: invalid X25519 recipient");
  }
  std::string salt = std::string(Bytes(share)) + std::string(Bytes(to.Bytes()));
  Key wrapKey = Hkdf(Bytes(shared), salt, kX25519Label);
  static const std::uint8_t zeroNonce[12] = {};
  std::uint8_t wrapped[kFileKey + kTag];
  crypto_aead_chacha20poly1305_ietf_encrypt(wrapped, nullptr, fileKey, kFileKey, nullptr, 0,
                                            nullptr, zeroNonce, wrapKey.data());
  sodium_memzero(wrapKey.data(), wrapKey.size());

  AgeStanza stanza{"X25519",
                   {Base64Encode(share.data(), share.size())},
                   std::string(Bytes(wrapped, sizeof wrapped))};
  std::string header = MarshalAgeHeaderWithoutMac({stanza});
  Key macKey = Hkdf(Bytes(fileKey, kFileKey), {}, "header");
  std::uint8_t mac[32];
  HmacSha256(mac, Bytes(macKey), {header});
  sodium_memzero(macKey.data(), macKey.size());
  header += ' ';
  header += Base64Encode(mac, sizeof mac);
  header += '\n';
  header.append(Bytes(nonce, sizeof nonce));

  auto s = std::make_unique<State>();
  s->dst = &dst;
  s->key = Hkdf(Bytes(fileKey, kFileKey), Bytes(nonce, sizeof nonce), "payload");
  wipe();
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
    std::memcpy(s.slots->at(s.have / kChunk) + s.have % kChunk, p, k);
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

// --- Decryption --------------------------------------------------------------

struct AgeDecryptor::State {
  Reader* src = nullptr;
  Key key{};
  std::uint64_t counter = 0;
  Slots ct{1};
  std::size_t ctLen = 0;  // read ahead, not yet opened
  bool srcEnd = false;
  // Plaintext of a batch that did not fit the caller's buffer.
  std::unique_ptr<std::uint8_t[]> pt;
  std::size_t ptCap = 0, ptPos = 0, ptLen = 0;
  bool done = false;
  std::optional<Error> err;

  ~State() {
    sodium_memzero(key.data(), key.size());
    if (pt) sodium_memzero(pt.get(), ptCap);
  }

  // Opens chunk j of the batch (len bytes with its tag) into out.
  bool OpenChunk(std::uint8_t* out, std::size_t j, std::size_t len, bool last) {
    std::uint8_t nonce[12];
    ChunkNonce(nonce, counter + j, last);
    const std::uint8_t* in = ct.at(j);
    return vault::OpenChunk(out, in, len - kTag, in + len - kTag, nonce, key.data());
  }

  Result<void> Fill() {
    std::size_t cap = ct.count() * kEncChunk;
    while (ctLen < cap && !srcEnd) {
      auto k = src->Read(ct.get() + ctLen, cap - ctLen);
      if (!k) return Fail(k.error());
      if (*k == 0) srcEnd = true;
      ctLen += *k;
    }
    return {};
  }

  // Opens the chunks read ahead, into out when all fit, else into pt, and
  // returns the bytes placed in out. Damage found in one chunk is kept in
  // err, to be reported once the plaintext of the chunks before it is out.
  Result<std::size_t> NextBatch(std::uint8_t* out, std::size_t room) {
    if (auto r = Fill(); !r) return Fail(r.error());
    if (ctLen == 0) return Fail(Error::Prefix("age: truncated payload: ", ErrUnexpectedEOF()));
    std::size_t m = (ctLen + kEncChunk - 1) / kEncChunk;
    auto length = [&](std::size_t j) { return std::min(kEncChunk, ctLen - j * kEncChunk); };
    // A short chunk can only be the last one; a full one may be either.
    bool shortEnd = length(m - 1) < kEncChunk;
    bool badEnd = shortEnd && (length(m - 1) < kTag || (length(m - 1) == kTag && counter + m > 1));

    std::size_t bound = m * kChunk;
    std::uint8_t* dst = out;
    if (room < bound) {
      if (ptCap < bound) {
        if (pt) sodium_memzero(pt.get(), ptCap);
        pt.reset(new std::uint8_t[bound]);
        ptCap = bound;
      }
      dst = pt.get();
    }
    bool ok[kBatch] = {};
    ParallelFor(badEnd ? m - 1 : m, [&](std::size_t j) {
      ok[j] = OpenChunk(dst + j * kChunk, j, length(j), shortEnd && j == m - 1);
    });

    std::size_t released = 0, opened = 0;
    bool last = false;
    for (std::size_t j = 0; j < m && !err; ++j) {
      bool isShort = shortEnd && j == m - 1;
      if (isShort && badEnd) {
        err = Error(length(j) == kTag ? "age: last chunk is empty"
                                      : "age: failed to decrypt and authenticate payload chunk");
        break;
      }
      last = isShort;
      if (!ok[j] && !isShort) {
        // A full-length chunk may still be the last one.
        ok[j] = last = OpenChunk(dst + j * kChunk, j, length(j), true);
      }
      if (!ok[j]) {
        err = Error("age: failed to decrypt and authenticate payload chunk");
        break;
      }
      ++opened;
      released += length(j) - kTag;
      if (!last) continue;
      done = true;
      if (j + 1 < m) {
        err = Error("age: trailing data after end of encrypted file");
      } else if (!srcEnd) {
        std::uint8_t probe;
        auto k = src->Read(&probe, 1);
        if (!k) {
          err = k.error();
        } else if (*k != 0) {
          err = Error("age: trailing data after end of encrypted file");
        }
      }
      break;
    }
    counter += opened;
    ctLen = 0;
    // The stream goes on: read and open it in larger batches, growing them
    // step by step so that a file of a few chunks never takes a whole batch.
    if (!done && !err && ct.count() < kBatch) ct.Resize(std::min(kBatch, 2 * ct.count()));
    if (dst == out) return released;
    ptPos = 0;
    ptLen = released;
    return 0;
  }
};

AgeDecryptor::AgeDecryptor(std::unique_ptr<State> s) : s_(std::move(s)) {}
AgeDecryptor::~AgeDecryptor() = default;

Result<std::unique_ptr<AgeDecryptor>> AgeDecryptor::Open(Reader& src, const X25519Identity& id) {
  EnsureSodium();
  std::string raw;
  AgeHeaderParser parser;
  for (;;) {
    std::size_t old = raw.size();
    raw.resize(old + kHeaderReadSize);
    auto k = src.Read(raw.data() + old, kHeaderReadSize);
    if (!k) return Fail(Error::Prefix("age: failed to read header: ", k.error()));
    raw.resize(old + *k);
    if (*k == 0) return Fail(Error::Prefix("age: failed to read header: ", ErrUnexpectedEOF()));
    auto st = parser.Parse(raw);
    if (st == AgeHeaderParser::Status::kError) {
      return Fail("age: failed to read header: " + parser.error());
    }
    if (st == AgeHeaderParser::Status::kDone) break;
  }

  // The first X25519 stanza that opens with this identity gives the file key;
  // a malformed one fails the whole file.
  std::optional<std::array<std::uint8_t, kFileKey>> fileKey;
  for (const auto& stanza : parser.stanzas()) {
    if (stanza.type != "X25519") continue;
    std::string share;
    if (stanza.args.size() != 1 || !Base64Decode(stanza.args[0], share) || share.size() != 32) {
      return Fail("age: invalid X25519 recipient block");
    }
    Key shared;
    if (crypto_scalarmult(shared.data(), id.Secret().data(),
                          reinterpret_cast<const std::uint8_t*>(share.data())) != 0 ||
        sodium_is_zero(shared.data(), shared.size())) {
      return Fail("age: invalid X25519 recipient: low order point");
    }
    Key ours = id.Recipient().Bytes();
    Key wrapKey = Hkdf(Bytes(shared), share + std::string(Bytes(ours)), kX25519Label);
    sodium_memzero(shared.data(), shared.size());
    if (stanza.body.size() != kFileKey + kTag) {
      sodium_memzero(wrapKey.data(), wrapKey.size());
      return Fail("age: invalid X25519 recipient block: incorrect file key size");
    }
    static const std::uint8_t zeroNonce[12] = {};
    std::array<std::uint8_t, kFileKey> key;
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
        key.data(), nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(stanza.body.data()),
        stanza.body.size(), nullptr, 0, zeroNonce, wrapKey.data());
    sodium_memzero(wrapKey.data(), wrapKey.size());
    if (rc == 0) {
      fileKey = key;
      sodium_memzero(key.data(), key.size());
      break;
    }
  }
  if (!fileKey) return Fail(ErrNoIdentityMatch());

  auto s = std::make_unique<State>();
  auto fk = Bytes(fileKey->data(), fileKey->size());
  Key macKey = Hkdf(fk, {}, "header");
  std::uint8_t mac[32];
  HmacSha256(mac, Bytes(macKey), {std::string_view(raw).substr(0, parser.macEnd())});
  sodium_memzero(macKey.data(), macKey.size());
  if (crypto_verify_32(mac, parser.mac().data()) != 0) {
    sodium_memzero(fileKey->data(), fileKey->size());
    return Fail("age: bad header MAC");
  }

  std::uint8_t nonce[kPayloadNonce];
  std::size_t ahead = raw.size() - parser.end();
  std::size_t fromRaw = std::min(ahead, kPayloadNonce);
  std::memcpy(nonce, raw.data() + parser.end(), fromRaw);
  if (fromRaw < kPayloadNonce) {
    if (auto r = ReadFull(src, nonce + fromRaw, kPayloadNonce - fromRaw); !r) {
      sodium_memzero(fileKey->data(), fileKey->size());
      return Fail(Error::Prefix("age: failed to read nonce: ", r.error()));
    }
  }
  s->key = Hkdf(fk, Bytes(nonce, sizeof nonce), "payload");
  sodium_memzero(fileKey->data(), fileKey->size());
  s->src = &src;
  s->ctLen = ahead - fromRaw;
  std::memcpy(s->ct.get(), raw.data() + parser.end() + fromRaw, s->ctLen);
  return std::unique_ptr<AgeDecryptor>(new AgeDecryptor(std::move(s)));
}

Result<std::size_t> AgeDecryptor::Read(void* buf, std::size_t n) {
  State& s = *s_;
  for (;;) {
    if (s.ptPos < s.ptLen) {
      std::size_t k = std::min(n, s.ptLen - s.ptPos);
      std::memcpy(buf, s.pt.get() + s.ptPos, k);
      s.ptPos += k;
      return k;
    }
    if (s.err) return Fail(*s.err);
    if (s.done || n == 0) return 0;
    auto k = s.NextBatch(static_cast<std::uint8_t*>(buf), n);
    if (!k) {
      s.err = k.error();
      return Fail(k.error());
    }
    // Nothing placed in buf: the plaintext went to pt, or there was none
    // (an empty payload, or damage right away).
    if (*k > 0) return *k;
  }
}

}  // namespace quillo::vault
