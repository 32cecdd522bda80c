// Damaged entry files: every kind of damage gives an error of the store, never
// a crash and never a wrong body handed out as good.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/log.h"
#include "store/entry_format.h"
#include "store/store.h"
#include "store_test_util.h"
#include "vault/age.h"

namespace quillo::store {
namespace {

using ::testing::StartsWith;
using testing::StoreFixture;

// An age payload is a nonce followed by chunks of up to 64 KiB, each with its tag behind it. The
// offsets of the damage below are computed from these three sizes.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTag = 16;
constexpr std::size_t kNonce = 16;

// Where the age header ends: after the line that starts with "--- ".
std::size_t headerEnd(const std::string& file) {
  // The line feed in front makes sure the dashes start a line. Without such a line the result is
  // npos, which the test rules out before it damages anything.
  std::size_t mac = file.find("\n--- ");
  if (mac == std::string::npos) return std::string::npos;
  // Searching from mac + 1 skips the line feed just found, which would otherwise be found again;
  // the final + 1 steps onto the first payload byte.
  return file.find('\n', mac + 1) + 1;
}

std::string flip(std::string f, std::size_t at) {
  // Flipping one bit changes the byte for certain and keeps the file's length. An offset outside
  // the file throws instead of writing past its end.
  f.at(at) ^= 0x01;
  return f;
}

// Replaces one Base64 character of the stanza's body with another valid one,
// so the header still parses but carries another wrapped key.
std::string flipStanzaBody(std::string f) {
  std::size_t line = f.find("\n-> X25519 ");
  std::size_t body = f.find('\n', line + 1) + 1;
  // An 'A' becomes 'B' and anything else becomes 'A', so the character changes in every case.
  f.at(body + 3) = f.at(body + 3) == 'A' ? 'B' : 'A';
  return f;
}

// kEither: an implementation may notice a cut at a chunk boundary before or
// after handing out the header.
enum class Fails { kGet, kRead, kEither };

// damage takes the intact file and returns the bytes to store in its place; where names the call
// that has to notice.
struct Case {
  const char* name;
  std::size_t bodySize;
  std::function<std::string(const std::string& file)> damage;
  Fails where;
};

class Corrupt : public StoreFixture {};

TEST_F(Corrupt, DamagedFilesGiveStoreErrors) {
  const std::size_t twoChunks = kChunk + 1000;  // the header and body span two chunks
  // Get decrypts the first chunk to reach the entry header, so damage up to that chunk's tag fails
  // there, while damage in the second shows when the body is read. For example, size - 16 - 3 is
  // the third last byte before the final tag, and the end of the age header + 16 + 65,536 + 2 lies
  // in the first chunk's tag.
  const Case cases[] = {
      {"age magic", 100, [](const std::string& f) { return flip(f, 3); }, Fails::kGet},
      {"age stanza type", 100, [](const std::string& f) { return flip(f, f.find("X25519")); },
       Fails::kGet},
      {"age stanza body", 100, flipStanzaBody, Fails::kGet},
      {"age header MAC", 100, [](const std::string& f) { return flip(f, f.find("\n--- ") + 8); },
       Fails::kGet},
      {"payload nonce", 100, [](const std::string& f) { return flip(f, headerEnd(f) + 2); },
       Fails::kGet},
      {"entry header", twoChunks,
       [](const std::string& f) { return flip(f, headerEnd(f) + kNonce + 1); }, Fails::kGet},
      {"body in the first chunk", 100,
       [](const std::string& f) { return flip(f, f.size() - kTag - 3); }, Fails::kGet},
      {"body in the second chunk", twoChunks,
       [](const std::string& f) { return flip(f, f.size() - kTag - 3); }, Fails::kRead},
      {"tag of the last chunk", twoChunks,
       [](const std::string& f) { return flip(f, f.size() - 1); }, Fails::kRead},
      {"tag of the first chunk", twoChunks,
       [](const std::string& f) { return flip(f, headerEnd(f) + kNonce + kChunk + 2); },
       Fails::kGet},
      {"empty file", 100, [](const std::string&) { return std::string(); }, Fails::kGet},
      {"cut in the age header", 100, [](const std::string& f) { return f.substr(0, 30); },
       Fails::kGet},
      {"cut after the age header", 100,
       [](const std::string& f) { return f.substr(0, headerEnd(f)); }, Fails::kGet},
      {"cut after the nonce", 100,
       [](const std::string& f) { return f.substr(0, headerEnd(f) + kNonce); }, Fails::kGet},
      {"cut in the entry header", 100,
       [](const std::string& f) { return f.substr(0, headerEnd(f) + kNonce + 10); }, Fails::kGet},
      {"cut by one byte", 100, [](const std::string& f) { return f.substr(0, f.size() - 1); },
       Fails::kGet},
      {"cut at the chunk boundary", twoChunks,
       [](const std::string& f) { return f.substr(0, headerEnd(f) + kNonce + kChunk + kTag); },
       Fails::kEither},
      {"cut in the second chunk", twoChunks,
       [](const std::string& f) { return f.substr(0, f.size() - 100); }, Fails::kRead},
      {"trailing bytes", twoChunks, [](const std::string& f) { return f + "x"; }, Fails::kRead},
      {"second chunk dropped and replaced by the first", twoChunks,
       [](const std::string& f) {
         // The copied chunk is intact in itself, but age binds each chunk to its position and
         // marks the last one, so it must fail in second place.
         std::size_t c1 = headerEnd(f) + kNonce;
         return f.substr(0, c1 + kChunk + kTag) + f.substr(c1, kChunk + kTag);
       },
       Fails::kRead},
  };
  std::vector<std::string> lines;
  // The sink writes into the local vector, so it has to be taken out again before the vector goes
  // away.
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    std::string body = testing::Pattern(c.bodySize, 9);
    // The turn before ended with its entry removed, so each case stores a fresh one to damage.
    ASSERT_TRUE(s->Put("ns", Meta{"k", 200, "text/plain"}, body));
    std::string path = s->Path("ns", "k");
    std::string file = testing::readFile(path);
    // Most of the damage is placed relative to this offset, so a file without a recognisable age
    // header must stop the test here.
    ASSERT_NE(headerEnd(file), std::string::npos);
    testing::writeFile(path, c.damage(file));

    auto g = s->Get("ns", "k");
    if (c.where == Fails::kGet) {
      ASSERT_FALSE(g) << "damage went unnoticed";
      EXPECT_THAT(g.error().Text(), StartsWith("store: "));
      // Damage must stay distinct from an entry that was never stored.
      EXPECT_FALSE(g.error().Is(ErrNotFound()));
    } else if (c.where == Fails::kRead || g) {
      ASSERT_TRUE(g) << g.error().Text();
      auto all = ReadAll(*g->body);
      EXPECT_FALSE(all) << "damaged body read as good";
    } else {
      EXPECT_THAT(g.error().Text(), StartsWith("store: "));
    }
    // The entry was removed by the failure above, so this finds nothing and must not log a second
    // line.
    auto r = s->Read("ns", "k");
    EXPECT_FALSE(r);
    // The damage was found once: the entry is gone, with one line that
    // names only its keyed file.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(lines.size(), 1u);
    for (const auto& l : lines) {
      EXPECT_THAT(l, ::testing::HasSubstr("store: removed a damaged entry " +
                                          std::filesystem::path(path).filename().string()));
    }
  }
  log::SetSink(nullptr);
}

// An entry replaced by a good one while a damaged one was being read stays.
TEST_F(Corrupt, AnEntryReplacedMeanwhileStays) {
  const std::string body = testing::Pattern(kChunk + 1000, 3);
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, body));
  std::string path = s->Path("ns", "k");
  std::string file = testing::readFile(path);
  // The last byte belongs to the second chunk's tag, so Get still succeeds and the damage is met
  // by ReadAll, after a good entry has taken the path.
  testing::writeFile(path, flip(file, file.size() - 1));
  auto g = s->Get("ns", "k");
  ASSERT_TRUE(g);
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, "new"));
  // The failing read may remove just the file it was reading. Removal by path alone would take the
  // new entry with it.
  EXPECT_FALSE(ReadAll(*g->body));
  auto r = s->Read("ns", "k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "new");
}

TEST_F(Corrupt, FileForAnotherKey) {
  auto other = testing::NewVault();
  ASSERT_TRUE(other);
  testing::TempDir d2;
  auto o = Store::Open(d2.path() + "/cache", *other);
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->Put("ns", Meta{"k"}, "theirs"));
  // A well-formed file under the right name, but encrypted for the other vault, so this store's
  // key cannot open it.
  testing::writeFile(s->Path("ns", "k"), testing::readFile(o->Path("ns", "k")));
  auto g = s->Get("ns", "k");
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().Text(), StartsWith("store: "));
  EXPECT_FALSE(g.error().Is(ErrNotFound()));
}

// Files that decrypt, but whose content is not an entry.
TEST_F(Corrupt, ContentThatIsNoEntry) {
  // Encrypts the content for the store's own vault, so decryption succeeds and what fails
  // afterwards is the reading of the entry. The directory is created here because nothing has been
  // put in the store yet.
  auto encrypt = [&](const std::string& content) {
    std::string path = s->Path("ns", "k");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f);
    FdStream out(f->get());
    auto enc = vault::AgeEncryptor::Start(out, v->rcpt());
    ASSERT_TRUE(enc);
    ASSERT_TRUE((*enc)->Write(content));
    // Closing writes the final chunk; without it the file would count as cut off and fail in
    // decryption already.
    ASSERT_TRUE((*enc)->Close());
  };
  // Four bytes, highest first, the form of the length in front of the entry header: 3 becomes 00
  // 00 00 03.
  auto be32 = [](std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  };
  struct C {
    const char* name;
    std::string content;
    std::string error;
  };
  // "ab" is shorter than the four length bytes. A length one over the cap is refused as such,
  // though just two bytes follow it. In the last case the length is right but "abc" does not
  // parse, and the parser's text follows the prefix compared here.
  const C cases[] = {
      {"shorter than the length", "ab", "store: short entry: unexpected EOF"},
      {"length over the cap", be32(kMaxHeader + 1) + "{}", "store: bad entry header"},
      {"header not json", be32(3) + "abc", "store: bad entry header: "},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    encrypt(c.content);
    auto g = s->Get("ns", "k");
    ASSERT_FALSE(g);
    EXPECT_THAT(g.error().Text(), StartsWith(c.error));
  }
  encrypt("ab");
  // Beyond its text, the error must still be recognisable as an unexpected end of input through
  // the store's own wording.
  EXPECT_TRUE(s->Get("ns", "k").error().Is(ErrUnexpectedEOF()));
}

}  // namespace
}  // namespace quillo::store
