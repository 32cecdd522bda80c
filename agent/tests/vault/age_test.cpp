/*
 * Tests the age format from its text forms up to whole encrypted streams: keys, raw base64, header
 * parsing, then encryption and decryption. Encrypt and Decrypt carry the round trips and the
 * damage cases: one pushes a plaintext through AgeEncryptor into memory in writes of a chosen
 * size, the other opens the bytes with AgeDecryptor and drains them, so call sizes can be set
 * against chunk boundaries. An encryptor is started, written to and then closed; without Close the
 * file has no valid end. The damage cases count on plaintext being released chunk by chunk ahead
 * of a later error. Two small writers replace the in-memory sink to fail on cue or to record write
 * sizes.
 */
#include "vault/age.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "vault/age_format.h"
#include "vault_test_util.h"

namespace quillo::vault {
namespace {

using testing::Drain;
using testing::StringReader;
using testing::StringWriter;
using testing::TestBytes;

// Plaintext bytes in a full chunk; sealing adds a 16-byte tag, which makes 65552 bytes in the
// file.
constexpr std::size_t kChunk = 64 * 1024;
// A key of the public test vectors, and its public key as age-keygen -y gives it.
constexpr char kKey[] =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";
constexpr char kPub[] = "age1xmwwc06ly3ee5rytxm9mflaz2u56jjj36s0mypdrwsvlul66mv4q47ryef";

X25519Identity Key(std::string_view text = kKey) { return X25519Identity::Parse(text).value(); }

// writeSize must be above zero, or the loop would not advance. An empty plain makes no Write call
// at all, so Close alone has to complete a valid file.
std::string Encrypt(const X25519Recipient& to, std::string_view plain, std::size_t writeSize) {
  StringWriter w;
  auto enc = AgeEncryptor::Start(w, to);
  EXPECT_TRUE(enc.has_value());
  for (std::size_t i = 0; i < plain.size(); i += writeSize) {
    EXPECT_TRUE((*enc)->Write(plain.substr(i, writeSize)).has_value());
  }
  EXPECT_TRUE((*enc)->Close().has_value());
  return w.out;
}

// A failure to open comes back in the same form as one met while reading, with empty data, so a
// test can check the error and the released bytes without knowing which step failed.
testing::Drained Decrypt(const X25519Identity& id, std::string file, std::size_t readSize = kChunk,
                         std::vector<std::size_t> sourceReads = {SIZE_MAX}) {
  StringReader src(std::move(file), std::move(sourceReads));
  auto dec = AgeDecryptor::Open(src, id);
  if (!dec) return {"", dec.error()};
  return Drain(**dec, readSize);
}

TEST(X25519Keys, TextForms) {
  auto id = Key();
  EXPECT_EQ(id.String(), kKey);
  EXPECT_EQ(id.Recipient().String(), kPub);

  // Either case parses to the same key; the text form is always upper case.
  auto lower = X25519Identity::Parse(AsciiLower(kKey));
  ASSERT_TRUE(lower.has_value()) << lower.error().Text();
  EXPECT_EQ(lower->String(), kKey);

  auto r = X25519Recipient::Parse(kPub);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Bytes(), id.Recipient().Bytes());
  std::string upper(kPub);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(X25519Recipient::Parse(upper).has_value());

  auto g = X25519Identity::Generate();
  ASSERT_TRUE(g.has_value());
  EXPECT_NE(g->String(), kKey);
  EXPECT_EQ(X25519Identity::Parse(g->String())->Secret(), g->Secret());
}

TEST(X25519Keys, MalformedTexts) {
  std::string mixed(kKey);
  // Index 20 holds the letter 'V'. A digit there has no other case, and the text would stay valid.
  mixed[20] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[20])));
  std::string badSum(kKey);
  // The new character has to differ from the present one for the checksum to break; kKey ends in
  // '0', so it becomes 'Q'.
  badSum.back() = badSum.back() == 'Q' ? 'P' : 'Q';
  const struct {
    std::string text;
    std::string reason;
  } identities[] = {
      {"", "separator '1' at invalid position"},
      {mixed, "mixed case"},
      {badSum, "invalid checksum"},
      {kPub, "unknown type \"age\""},
      {std::string(kKey) + " ", "invalid character in data part"},
      {std::string(kKey).substr(0, 73), "invalid checksum"},
  };
  for (const auto& c : identities) {
    auto id = X25519Identity::Parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().Text(), "malformed secret key: " + c.reason) << c.text;
    EXPECT_TRUE(id.error().Is(ErrMalformedSecretKey()));
  }

  // The text is well formed in itself, so the refusal rests on its prefix. The message quotes that
  // prefix and none of the secret data after it.
  auto r = X25519Recipient::Parse(kKey);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "malformed recipient: unknown type \"AGE-SECRET-KEY-\"");
  EXPECT_TRUE(r.error().Is(ErrMalformedRecipient()));
}

TEST(Base64, StrictRawStandard) {
  // Strict means one accepted spelling per value. In "Zg" the final g is 32, whose four spare low
  // bits are zero, and the result is "f"; in "Zh" the final h is 33, which leaves a spare bit set,
  // so it is refused instead of yielding the same byte. Padding, line breaks and the URL
  // alphabet's '-' and '_' are refused as well.
  const struct {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},        {"Zg", true, "f"},     {"Zm8", true, "fo"}, {"Zm9v", true, "foo"},
      {"Zh", false, ""},     {"Zm9=", false, ""},   {"Zg==", false, ""}, {"Z", false, ""},
      {"Zm9v\n", false, ""}, {"Zm9v\r", false, ""}, {"Zm-v", false, ""}, {"Zm_v", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Base64Decode(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(Base64Encode(out.data(), out.size()), c.in);
    }
  }
}

TEST(AgeHeader, WrapsBodiesAtSixtyFourColumnsAndParsesBack) {
  std::vector<AgeStanza> stanzas;
  // Sizes around the 48 bytes that encode to 64 columns: 47 bytes give 63 characters, 48 give 64,
  // 49 give 64 and 2, 96 give two full lines, and 100 give 64, 64 and 6.
  for (std::size_t n : {0, 1, 47, 48, 49, 96, 100}) {
    stanzas.push_back({"t" + std::to_string(n), {"a", "b!"}, TestBytes(n, n)});
  }
  std::string text = MarshalAgeHeaderWithoutMac(stanzas);
  // 48 bytes fill one line exactly; the stanza still ends with an empty one.
  auto at = text.find("-> t48 a b!\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at + 12 + 64, 2), "\n\n");
  // The MAC is 32 bytes, or 43 characters without padding. These decode to zeros and match no key,
  // yet the parse succeeds: the parser checks the form of the MAC and leaves its value to the
  // caller, who gets macEnd to know which bytes it covers.
  std::string full = text + " " + std::string(43, 'A') + "\nrest";
  AgeHeaderParser p;
  ASSERT_EQ(p.Parse(full), AgeHeaderParser::Status::kDone) << p.error();
  EXPECT_EQ(p.macEnd(), text.size());
  EXPECT_EQ(full.substr(p.end()), "rest");
  ASSERT_EQ(p.stanzas().size(), stanzas.size());
  for (std::size_t i = 0; i < stanzas.size(); ++i) {
    EXPECT_EQ(p.stanzas()[i].type, stanzas[i].type);
    EXPECT_EQ(p.stanzas()[i].args, stanzas[i].args);
    EXPECT_EQ(p.stanzas()[i].body, stanzas[i].body);
  }
  // Every body line is 64 columns but the last of each stanza.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 64u) << line;

  // Fed a byte at a time, the parser reaches the same end.
  AgeHeaderParser q;
  // Parse gets the whole prefix again on each call, not just the new byte.
  std::size_t n = 1;
  while (q.Parse(std::string_view(full).substr(0, n)) == AgeHeaderParser::Status::kMore) ++n;
  EXPECT_EQ(q.end(), p.end());
}

TEST(AgeHeader, RefusesAnEndlessHeader) {
  // A body ends at a line shorter than 64 columns, so full lines alone never complete the stanza.
  // The size limit has to stop the parser, which would otherwise ask for more input without end.
  std::string big = std::string(kAgeIntro) + "\n-> x\n";
  std::string line(64, 'A');
  line += '\n';
  while (big.size() <= kAgeMaxHeader) big += line;
  AgeHeaderParser p;
  EXPECT_EQ(p.Parse(big), AgeHeaderParser::Status::kError);
  EXPECT_EQ(p.error(), "header too large");
}

TEST(Age, RoundTripsAtChunkBoundaries) {
  auto id = Key();
  // The size of the header, the nonce and the tag of one empty chunk. The header's length does not
  // vary between files for one recipient, so this serves as the base for the sizes below.
  std::size_t emptySize = Encrypt(id.Recipient(), "", 1).size();
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk,
                        2 * kChunk + 1, 5 * kChunk + 123}) {
    std::string plain = TestBytes(n, static_cast<std::uint32_t>(n));
    for (std::size_t writeSize : {std::size_t{1000}, kChunk, kChunk + 1, std::size_t{1} << 30}) {
      if (writeSize == 1000 && n > 3 * kChunk) continue;
      SCOPED_TRACE(std::to_string(n) + " bytes in writes of " + std::to_string(writeSize));
      std::string file = Encrypt(id.Recipient(), plain, writeSize);
      // One tag per chunk; an exact multiple of 64 KiB ends with a full
      // chunk, not an empty one.
      std::size_t chunks = n == 0 ? 1 : (n + kChunk - 1) / kChunk;
      // The base already counts one tag. For 5 * 65536 + 123 bytes there are 6 chunks, so the file
      // is larger than the base by the plaintext and 5 * 16 = 80 bytes.
      EXPECT_EQ(file.size(), emptySize + n + 16 * (chunks - 1));
      for (std::size_t readSize : {std::size_t{1}, std::size_t{4096}, kChunk, 3 * kChunk}) {
        if (readSize == 1 && n > kChunk + 1) continue;
        auto d = Decrypt(id, file, readSize, {7, 65552, 1});
        ASSERT_FALSE(d.err.has_value()) << d.err->Text();
        // A plain comparison in EXPECT_TRUE keeps a mismatch from printing the whole binary text,
        // as EXPECT_EQ would.
        EXPECT_TRUE(d.data == plain);
      }
    }
  }
}

TEST(Age, EachFileHasItsOwnKeys) {
  auto id = Key();
  std::string a = Encrypt(id.Recipient(), "same", 4), b = Encrypt(id.Recipient(), "same", 4);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
}

TEST(Age, OtherIdentityDoesNotMatch) {
  auto other = X25519Identity::Generate().value();
  auto d = Decrypt(other, Encrypt(Key().Recipient(), "secret", 6));
  ASSERT_TRUE(d.err.has_value());
  EXPECT_TRUE(d.err->Is(ErrNoIdentityMatch()));
}

TEST(Age, DamageIsReportedAfterTheGoodChunks) {
  auto id = Key();
  std::string plain = TestBytes(2 * kChunk + 10);
  std::string file = Encrypt(id.Recipient(), plain, plain.size());
  // The plaintext of 2 * 65536 + 10 bytes takes three chunks and so three tags. The payload starts
  // just after the nonce, which makes payloadStart - 1 the nonce's last byte.
  std::size_t payloadStart = file.size() - (plain.size() + 3 * 16);
  // released is the plaintext that must still come out before the error. An empty error leaves the
  // wording open, since the test then asks just for some failure. In the second-chunk case the
  // first sealed chunk fills 65552 bytes, so offset 65536 + 20 falls on the fifth byte of the
  // second.
  const struct {
    std::string name;
    std::string file;
    std::size_t released;
    std::string error;
  } cases[] = {
      {"header byte", std::string(file).replace(35, 1, file[35] == 'A' ? "B" : "A"), 0, ""},
      {"nonce byte",
       std::string(file).replace(payloadStart - 1, 1, 1,
                                 static_cast<char>(~file[payloadStart - 1])),
       0, "age: failed to decrypt and authenticate payload chunk"},
      {"second chunk",
       std::string(file).replace(payloadStart + kChunk + 20, 1, 1,
                                 static_cast<char>(~file[payloadStart + kChunk + 20])),
       kChunk, "age: failed to decrypt and authenticate payload chunk"},
      {"last byte cut", file.substr(0, file.size() - 1), 2 * kChunk,
       "age: failed to decrypt and authenticate payload chunk"},
      {"last chunk cut", file.substr(0, payloadStart + 2 * (kChunk + 16)), 2 * kChunk,
       "age: truncated payload: unexpected EOF"},
      {"trailing byte", file + "x", 2 * kChunk,
       "age: failed to decrypt and authenticate payload chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decrypt(id, c.file);
    ASSERT_TRUE(d.err.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(d.err->Text(), c.error);
    }
    EXPECT_EQ(d.data.size(), c.released);
    // What was released must be the true start of the plaintext, not merely the right number of
    // bytes.
    EXPECT_TRUE(d.data == plain.substr(0, d.data.size()));
  }

  // Damage deep in a long file, where chunks are opened in batches.
  std::string longPlain = TestBytes(20 * kChunk + 1);
  std::string longFile = Encrypt(id.Recipient(), longPlain, longPlain.size());
  // 20 full chunks and one byte make 21 chunks, hence 21 tags.
  std::size_t longStart = longFile.size() - (longPlain.size() + 21 * 16);
  // Chunks 0 to 12 stay intact and the flipped bit lies in chunk 13, so exactly 13 chunks may be
  // released, even when a single read asks for more than the whole file.
  longFile[longStart + 13 * (kChunk + 16) + 5] ^= 1;
  for (std::size_t readSize : {std::size_t{4096}, 32 * kChunk}) {
    auto d = Decrypt(id, longFile, readSize);
    ASSERT_TRUE(d.err.has_value());
    EXPECT_EQ(d.data.size(), 13 * kChunk);
    EXPECT_TRUE(d.data == longPlain.substr(0, 13 * kChunk));
  }

  // A full last chunk followed by more data: the chunk is released, then
  // the error.
  std::string exact = TestBytes(kChunk);
  // Unlike the trailing byte above, which joined a short last chunk and broke its tag, this one
  // follows a chunk that is already full and still authenticates.
  auto d = Decrypt(id, Encrypt(id.Recipient(), exact, kChunk) + "x");
  ASSERT_TRUE(d.err.has_value());
  EXPECT_EQ(d.err->Text(), "age: trailing data after end of encrypted file");
  EXPECT_TRUE(d.data == exact);
}

TEST(Age, StreamsOnManyThreadsAtOnce) {
  auto id = Key();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // t is captured by value because the loop goes on changing it. It also varies the ending:
      // thread 0 ends on a full chunk, the others on a short one of 1 to 5 bytes.
      std::string plain = TestBytes(30 * kChunk + static_cast<std::size_t>(t), t);
      auto d = Decrypt(id, Encrypt(id.Recipient(), plain, 100000), 50000);
      if (!d.err && d.data == plain) ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 6);
}

class FailingWriter : public Writer {
 public:
  using Writer::Write;
  explicit FailingWriter(int okWrites) : left_(okWrites) {}
  Result<void> Write(const void*, std::size_t) override {
    // Counts calls, not bytes. Once the count is used up it goes on below zero, so each later
    // write fails too.
    if (left_-- > 0) return {};
    return Fail("disk full");
  }

 private:
  int left_;
};

TEST(Age, EncryptorStopsAtTheFirstFailedWrite) {
  // With no write allowed, Start itself must fail, which shows that it writes the header before
  // returning.
  FailingWriter header(0);
  auto none = AgeEncryptor::Start(header, Key().Recipient());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "disk full");

  // The first write of the payload fails, and one far into a long stream,
  // where batches are written by a thread of their own: the error shows at
  // a later Write or at Close, and every call after it fails.
  std::string plain = TestBytes(100 * kChunk);
  for (int okWrites : {1, 4}) {
    SCOPED_TRACE(okWrites);
    FailingWriter w(okWrites);
    auto enc = AgeEncryptor::Start(w, Key().Recipient());
    ASSERT_TRUE(enc.has_value());
    Result<void> r;
    // The loop ends at the first failed Write. A failure on the writer thread may surface some
    // calls after it happened, so the test does not pin which call reports it.
    for (std::size_t i = 0; i < plain.size() && r; i += 100000) {
      r = (*enc)->Write(std::string_view(plain).substr(i, 100000));
    }
    if (r) r = (*enc)->Close();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "disk full");
    EXPECT_FALSE((*enc)->Write("x").has_value());
    EXPECT_FALSE((*enc)->Close().has_value());
  }
}

// Records every write; writes may come from the encryptor's own thread.
class RecordingWriter : public Writer {
 public:
  using Writer::Write;
  Result<void> Write(const void* buf, std::size_t n) override {
    std::lock_guard<std::mutex> l(mu_);
    out.append(static_cast<const char*>(buf), n);
    sizes.push_back(n);
    return {};
  }
  std::mutex mu_;
  std::string out;
  std::vector<std::size_t> sizes;
};

TEST(Age, EncryptorWritesWholeChunksAndFinishesOnce) {
  RecordingWriter w;
  auto enc = AgeEncryptor::Start(w, Key().Recipient()).value();
  std::string plain = TestBytes(50 * kChunk + 5);
  for (std::size_t i = 0; i < plain.size(); i += 3000) {
    ASSERT_TRUE(enc->Write(plain.substr(i, 3000)).has_value());
  }
  ASSERT_TRUE(enc->Close().has_value());
  // The lock is held to the end of the test, and mu_ is not recursive, so the second Close and the
  // refused Write below must not reach w.
  std::lock_guard<std::mutex> l(w.mu_);
  // The header, at least one batch of whole chunks and the final write; with fewer, the loop below
  // would check nothing.
  ASSERT_GE(w.sizes.size(), 3u);
  // After the header, whole sealed chunks, the last write excepted.
  for (std::size_t i = 1; i + 1 < w.sizes.size(); ++i) EXPECT_EQ(w.sizes[i] % (kChunk + 16), 0u);
  std::size_t size = w.out.size();
  ASSERT_TRUE(enc->Close().has_value());
  EXPECT_EQ(w.out.size(), size);
  auto r = enc->Write("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "age: write after close");
  EXPECT_TRUE(Decrypt(Key(), w.out).data == plain);
}

TEST(Age, EncryptorDroppedUnclosedStopsItsWriter) {
  RecordingWriter w;
  {
    auto enc = AgeEncryptor::Start(w, Key().Recipient()).value();
    ASSERT_TRUE(enc->Write(TestBytes(70 * kChunk)).has_value());
  }  // stops the writer thread before the writer goes
  std::lock_guard<std::mutex> l(w.mu_);
  // The chunks that got out may be intact, but none was sealed as the last, so reading must end in
  // an error and not pass for a complete file.
  auto d = Decrypt(Key(), w.out);
  EXPECT_TRUE(d.err.has_value());
}

}  // namespace
}  // namespace quillo::vault
