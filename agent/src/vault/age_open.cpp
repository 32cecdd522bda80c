#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vault/age.h"
#include "vault/age_common.h"
#include "vault/age_format.h"
#include "vault/chunk_aead.h"
#include "vault/file_keys.h"
#include "vault/parallel.h"

namespace quillo::vault {

namespace {

constexpr std::size_t kHeaderReadSize = 4096;

}  // namespace

const Error& ErrNoIdentityMatch() {
  static const Error e("age: no identity matched any of the recipients");
  return e;
}

struct AgeDecryptor::State {
  Reader* src = nullptr;
  Key key{};
  std::uint64_t counter = 0;
  Slots ct{1, Slots::Holds::Ciphertext};
  std::size_t ctLen = 0;  // read ahead, not yet opened
  bool srcEnd = false;
  // Plaintext of a batch that did not fit the caller's buffer.
  std::unique_ptr<std::uint8_t[]> pt;
  std::size_t ptCap = 0, ptPos = 0, ptLen = 0;
  // How much of pt was ever written: what is wiped, not the whole of a
  // batch's room.
  std::size_t ptDirty = 0;
  bool done = false;
  bool reopened = false;
  std::optional<Error> err;

  ~State() {
    sodium_memzero(key.data(), key.size());
    if (pt) sodium_memzero(pt.get(), ptDirty);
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

    // The plaintext's exact extent (a chunk's plaintext is its length less
    // the tag): a caller's buffer with room for it takes it directly, as a
    // file read whole into a buffer of its size does.
    std::size_t bound = (m - 1) * kChunk + (badEnd ? 0 : length(m - 1) - kTag);
    std::uint8_t* dst = out;
    if (room < bound) {
      if (ptCap < bound) {
        if (pt) sodium_memzero(pt.get(), ptDirty);
        pt.reset(new std::uint8_t[bound]);
        ptCap = bound;
        ptDirty = 0;
      }
      dst = pt.get();
      ptDirty = std::max(ptDirty, bound);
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

namespace {

// The file key from the first X25519 stanza that opens with `id`, or none;
// a malformed stanza fails the whole file. Wipe what it returns.
Result<std::optional<FileKeys::Key>> Unwrap(const std::vector<AgeStanza>& stanzas,
                                            const X25519Identity& id) {
  for (const auto& stanza : stanzas) {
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
    FileKeys::Key key;
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
        key.data(), nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(stanza.body.data()),
        stanza.body.size(), nullptr, 0, zeroNonce, wrapKey.data());
    sodium_memzero(wrapKey.data(), wrapKey.size());
    if (rc == 0) {
      std::optional<FileKeys::Key> found = key;
      sodium_memzero(key.data(), key.size());
      return found;
    }
  }
  return std::optional<FileKeys::Key>();
}

// What a file's header gives its reader: the file key, and what was read.
struct FileHeader {
  std::string raw;      // the header and what was read after it
  std::size_t end = 0;  // the header's length
  FileKeys::Key key{};
  bool opened = false;  // the key was in the cache, kept by an earlier reader
  ~FileHeader() { sodium_memzero(key.data(), key.size()); }
};

// Reads and checks the header of src: its file key, from `keys` or unwrapped
// with `id`, must authenticate its MAC. A key unwrapped here is kept in
// `keys`, as the key of a file opened when `reader`.
Result<void> ReadHeader(Reader& src, const X25519Identity& id, FileKeys* keys, bool reader,
                        FileHeader& h) {
  std::string& raw = h.raw;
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
  h.end = parser.end();

  // A file opened lately has its key in `keys`, found by the header it was
  // kept under; any other is unwrapped with the identity.
  const std::string_view header = std::string_view(raw).substr(0, parser.end());
  bool cached = keys != nullptr && keys->Find(header, h.key, &h.opened, reader);
  if (!cached) {
    auto unwrapped = Unwrap(parser.stanzas(), id);
    if (!unwrapped) return Fail(unwrapped.error());
    if (!*unwrapped) return Fail(ErrNoIdentityMatch());
    h.key = **unwrapped;
    sodium_memzero((*unwrapped)->data(), kFileKey);
  }

  Key macKey = Hkdf(Bytes(h.key), {}, "header");
  std::uint8_t mac[32];
  HmacSha256(mac, Bytes(macKey), {std::string_view(raw).substr(0, parser.macEnd())});
  sodium_memzero(macKey.data(), macKey.size());
  if (crypto_verify_32(mac, parser.mac().data()) != 0) return Fail("age: bad header MAC");
  if (keys != nullptr && !cached) keys->Keep(header, h.key, reader);
  return {};
}

}  // namespace

AgeDecryptor::AgeDecryptor(std::unique_ptr<State> s) : s_(std::move(s)) {}
AgeDecryptor::~AgeDecryptor() = default;

Result<std::unique_ptr<AgeDecryptor>> AgeDecryptor::Open(Reader& src, const X25519Identity& id,
                                                         FileKeys* keys, For use) {
  EnsureSodium();
  FileHeader h;
  if (auto r = ReadHeader(src, id, keys, use == For::Reader, h); !r) return Fail(r.error());
  const std::string& raw = h.raw;

  std::uint8_t nonce[kPayloadNonce];
  std::size_t ahead = raw.size() - h.end;
  std::size_t fromRaw = std::min(ahead, kPayloadNonce);
  std::memcpy(nonce, raw.data() + h.end, fromRaw);
  if (fromRaw < kPayloadNonce) {
    if (auto r = ReadFull(src, nonce + fromRaw, kPayloadNonce - fromRaw); !r) {
      return Fail(Error::Prefix("age: failed to read nonce: ", r.error()));
    }
  }
  auto s = std::make_unique<State>();
  s->key = Hkdf(Bytes(h.key), Bytes(nonce, sizeof nonce), "payload");
  s->src = &src;
  s->reopened = h.opened;
  s->ctLen = ahead - fromRaw;
  std::memcpy(s->ct.get(), raw.data() + h.end + fromRaw, s->ctLen);
  return std::unique_ptr<AgeDecryptor>(new AgeDecryptor(std::move(s)));
}

Result<void> AgeDecryptor::Prepare(Reader& src, const X25519Identity& id, FileKeys& keys) {
  EnsureSodium();
  FileHeader h;
  return ReadHeader(src, id, &keys, false, h);
}

bool AgeDecryptor::Reopened() const { return s_->reopened; }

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
