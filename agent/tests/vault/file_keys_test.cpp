// The file keys of files opened or sealed lately: a file opened again skips
// the X25519 exchange and still reads as it is on disk; no other file ever
// finds its key; a file sealed again under its name takes the header this
// process made for it, and only that.
#include "vault/file_keys.h"

#include <gtest/gtest.h>

#include "vault/age.h"
#include "vault_test_util.h"

namespace quillo::vault {
namespace {

using testing::Drain;
using testing::StringReader;
using testing::StringWriter;
using testing::TestBytes;

std::string Encrypt(const X25519Recipient& to, std::string_view plain, FileKeys* keys = nullptr,
                    std::string_view name = {}) {
  StringWriter w;
  auto enc = AgeEncryptor::Start(w, to, keys, name);
  EXPECT_TRUE(enc.has_value());
  EXPECT_TRUE((*enc)->Write(plain).has_value());
  EXPECT_TRUE((*enc)->Close().has_value());
  return w.out;
}

struct Opened {
  bool reopened = false;
  testing::Drained read;
};

Opened Open(const X25519Identity& id, FileKeys& keys, std::string file) {
  StringReader src(std::move(file));
  auto dec = AgeDecryptor::Open(src, id, &keys);
  if (!dec) return {false, {"", dec.error()}};
  return {(*dec)->Reopened(), Drain(**dec, 1000)};
}

TEST(FileKeys, OnlyTheSameFileFindsItsKey) {
  auto id = X25519Identity::Generate().value();
  FileKeys keys;
  const std::string plain = TestBytes(100 * 1024);
  const std::string file = Encrypt(id.Recipient(), plain);

  struct Case {
    const char* name;
    std::string file;
    bool reopened;
    bool readsWhole;
  };
  std::string damagedPayload = file;
  damagedPayload.back() = static_cast<char>(damagedPayload.back() ^ 1);
  std::string damagedMac = file;
  damagedMac[file.find("\n--- ") + 6] ^= 1;
  const Case cases[] = {
      {"first open", file, false, true},
      {"opened again", file, true, true},
      {"the same text written anew", Encrypt(id.Recipient(), plain), false, true},
      {"its payload damaged", damagedPayload, true, false},
      {"its header's MAC damaged", damagedMac, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = Open(id, keys, c.file);
    EXPECT_EQ(o.reopened, c.reopened);
    if (c.readsWhole) {
      EXPECT_FALSE(o.read.err.has_value()) << o.read.err->Text();
      EXPECT_EQ(o.read.data, plain);
    } else {
      EXPECT_TRUE(o.read.err.has_value());
    }
  }
  EXPECT_EQ(keys.size(), 2u);
}

// A key prepared ahead (the header alone read and checked) serves the file's
// first open, which still counts as a first open; a header that fails its
// checks leaves no key. The payload is not read, so damage there shows only
// when the file is read.
TEST(FileKeys, APreparedKeyServesTheFirstOpen) {
  auto id = X25519Identity::Generate().value();
  auto other = X25519Identity::Generate().value();
  const std::string plain = TestBytes(70 * 1024);
  const std::string file = Encrypt(id.Recipient(), plain);
  std::string damagedPayload = Encrypt(id.Recipient(), plain);
  damagedPayload.back() = static_cast<char>(damagedPayload.back() ^ 1);
  std::string damagedMac = Encrypt(id.Recipient(), plain);
  damagedMac[damagedMac.find("\n--- ") + 6] ^= 1;

  struct Case {
    const char* name;
    std::string file;
    bool prepared;
    bool readsWhole;
  };
  const Case cases[] = {
      {"a file", file, true, true},
      {"its payload damaged", damagedPayload, true, false},
      {"its header's MAC damaged", damagedMac, false, false},
      {"a file for another key", Encrypt(other.Recipient(), plain), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileKeys keys;
    // Prepared twice, as a second look-up ahead of the first open finds the
    // key kept by the first.
    for (int i = 0; i < 2; ++i) {
      StringReader src(c.file);
      EXPECT_EQ(AgeDecryptor::Prepare(src, id, keys).has_value(), c.prepared);
    }
    EXPECT_EQ(keys.size(), c.prepared ? 1u : 0u);
    Opened first = Open(id, keys, c.file);
    EXPECT_FALSE(first.reopened);
    EXPECT_EQ(!first.read.err.has_value(), c.readsWhole);
    if (c.readsWhole) {
      EXPECT_EQ(first.read.data, plain);
    }
    if (c.prepared) {
      EXPECT_TRUE(Open(id, keys, c.file).reopened);
    }
    EXPECT_EQ(keys.size(), c.prepared ? 1u : 0u);
  }
}

// A file opened ahead of its reader (read whole into memory by a start's
// preparation) reads as any other, and leaves the file counted as not yet
// opened, whether the key was unwrapped then or prepared before; it reports
// a reader that came first.
TEST(FileKeys, AnOpenAheadIsNoFirstOpen) {
  auto id = X25519Identity::Generate().value();
  const std::string plain = TestBytes(70 * 1024);
  const std::string file = Encrypt(id.Recipient(), plain);
  auto openAhead = [&](FileKeys& keys) {
    StringReader src(file);
    auto dec = AgeDecryptor::Open(src, id, &keys, AgeDecryptor::For::Ahead);
    EXPECT_TRUE(dec.has_value());
    if (!dec) return Opened{};
    return Opened{(*dec)->Reopened(), Drain(**dec, 1000)};
  };
  for (bool preparedBefore : {false, true}) {
    SCOPED_TRACE(preparedBefore ? "prepared before" : "unwrapped ahead");
    FileKeys keys;
    if (preparedBefore) {
      StringReader src(file);
      ASSERT_TRUE(AgeDecryptor::Prepare(src, id, keys).has_value());
    }
    for (int i = 0; i < 2; ++i) {
      Opened ahead = openAhead(keys);
      EXPECT_FALSE(ahead.reopened);
      EXPECT_FALSE(ahead.read.err.has_value());
      EXPECT_EQ(ahead.read.data, plain);
    }
    EXPECT_EQ(keys.size(), 1u);
    Opened first = Open(id, keys, file);
    EXPECT_FALSE(first.reopened);
    EXPECT_EQ(first.read.data, plain);
    EXPECT_TRUE(openAhead(keys).reopened);
    EXPECT_TRUE(Open(id, keys, file).reopened);
  }
}

// The header up to the end of its MAC line, and the payload nonce after it.
std::pair<std::string, std::string> HeaderAndNonce(const std::string& file) {
  const std::size_t end = file.find('\n', file.find("\n--- ") + 1) + 1;
  return {file.substr(0, end), file.substr(end, 16)};
}

TEST(FileKeys, AFileSealedAgainUnderItsNameTakesItsHeaderWithAFreshNonce) {
  auto id = X25519Identity::Generate().value();
  FileKeys keys;
  const std::string plain = TestBytes(100 * 1024);
  const std::string first = Encrypt(id.Recipient(), plain, &keys, "a");
  const std::string again = Encrypt(id.Recipient(), plain, &keys, "a");
  const std::string other = Encrypt(id.Recipient(), plain, &keys, "b");
  const std::string unnamed = Encrypt(id.Recipient(), plain, &keys);
  EXPECT_EQ(keys.size(), 2u);  // a and b; a file sealed with no name is not kept

  auto [header, nonce] = HeaderAndNonce(first);
  EXPECT_EQ(HeaderAndNonce(again).first, header);
  EXPECT_NE(HeaderAndNonce(again).second, nonce);
  // The same text under the same header: the fresh nonce gives a payload key
  // of its own, so no ciphertext byte lines up.
  const std::string a = first.substr(header.size() + 16), b = again.substr(header.size() + 16);
  ASSERT_EQ(a.size(), b.size());
  std::size_t same = 0;
  for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
  EXPECT_LT(same, a.size() / 64);
  EXPECT_NE(HeaderAndNonce(other).first, header);
  EXPECT_NE(HeaderAndNonce(unnamed).first, header);

  // Each opens without the cache (the X25519 stanza unwrapped) as with it; a
  // sealed file's first open counts as a first open.
  for (const std::string* f : {&first, &again, &other, &unnamed}) {
    FileKeys none(0);
    EXPECT_EQ(Open(id, none, *f).read.data, plain);
  }
  Opened o = Open(id, keys, again);
  EXPECT_FALSE(o.reopened);
  EXPECT_EQ(o.read.data, plain);
  EXPECT_TRUE(Open(id, keys, first).reopened);
  // Sealed once more after its header's files were opened: the new file has
  // not been.
  EXPECT_FALSE(Open(id, keys, Encrypt(id.Recipient(), plain, &keys, "a")).reopened);
}

// A key unwrapped from a file on disk is never sealed with again: whoever
// wrote that file may know it. Nor is a name's key once it has left.
TEST(FileKeys, OnlyKeysThisProcessMadeAndStillHasAreSealedWithAgain) {
  auto id = X25519Identity::Generate().value();
  const std::string outside = Encrypt(id.Recipient(), "theirs");
  FileKeys keys(2);
  Open(id, keys, outside);
  const std::string a1 = Encrypt(id.Recipient(), "a", &keys, "a");
  EXPECT_NE(HeaderAndNonce(a1).first, HeaderAndNonce(outside).first);
  Encrypt(id.Recipient(), "b", &keys, "b");  // the outside file's key leaves
  Encrypt(id.Recipient(), "c", &keys, "c");  // a's leaves
  const std::string a2 = Encrypt(id.Recipient(), "a", &keys, "a");
  EXPECT_NE(HeaderAndNonce(a2).first, HeaderAndNonce(a1).first);
  EXPECT_EQ(Open(id, keys, a2).read.data, "a");
  EXPECT_EQ(keys.size(), 2u);
}

TEST(FileKeys, TheLeastRecentlyUsedKeyLeavesFirst) {
  auto id = X25519Identity::Generate().value();
  FileKeys keys(2);
  const std::string a = Encrypt(id.Recipient(), "a"), b = Encrypt(id.Recipient(), "b"),
                    c = Encrypt(id.Recipient(), "c");
  Open(id, keys, a);
  Open(id, keys, b);
  EXPECT_TRUE(Open(id, keys, a).reopened);  // b is now the least recently used
  Open(id, keys, c);
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(Open(id, keys, a).reopened);
  EXPECT_FALSE(Open(id, keys, b).reopened);
  EXPECT_EQ(Open(id, keys, b).read.data, "b");
}

}  // namespace
}  // namespace quillo::vault
