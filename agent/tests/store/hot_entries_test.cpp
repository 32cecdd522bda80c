// Small entries read lately are answered from memory: what is read must still
// be what the store holds on disk, whatever changed the entry since.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "store/hot_entries.h"
#include "store_test_util.h"

namespace quillo::store {
namespace {

using testing::StoreFixture;

class HotEntries_ : public StoreFixture {
 protected:
  struct Ctx {
    const Store& s;
    const std::string& root;
    const vault::Vault& v;
  };
  // Reads the entry whole, as a server answering it does.
  std::optional<ReadResult> read(const Store& st, const std::string& key) {
    auto r = st.Read("ns", key);
    if (!r) return std::nullopt;
    return *r;
  }
};

TEST_F(HotEntries_, EveryChangeOfAnEntryShowsAtTheNextRead) {
  struct Case {
    const char* name;
    std::function<void(Ctx&)> change;
    std::optional<std::string> after;  // the body read next; none: not found
  };
  const Case cases[] = {
      {"replaced through the same store",
       [](Ctx& t) { ASSERT_TRUE(t.s.Put("ns", Meta{"k"}, "new")); }, "new"},
      {"replaced by another store on the same folder",
       [](Ctx& t) {
         auto other = Store::Open(t.root, t.v);
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->Put("ns", Meta{"k"}, "new"));
       },
       "new"},
      {"deleted", [](Ctx& t) { t.s.Delete("ns", "k"); }, std::nullopt},
      {"deleted by another store",
       [](Ctx& t) {
         auto other = Store::Open(t.root, t.v);
         ASSERT_TRUE(other);
         other->Delete("ns", "k");
       },
       std::nullopt},
      {"namespace dropped", [](Ctx& t) { ASSERT_TRUE(t.s.Drop("ns")); }, std::nullopt},
      {"trimmed", [](Ctx& t) { EXPECT_EQ(t.s.Trim("ns", 0), 1); }, std::nullopt},
      {"file removed behind the store's back",
       [](Ctx& t) { std::filesystem::remove(t.s.Path("ns", "k")); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = testing::Pattern(70 * 1024, 5);
    ASSERT_TRUE(s->Put("ns", Meta{"k", 200, "text/javascript"}, old));
    for (int i = 0; i < 3; ++i) {  // the second read keeps it, the third is from memory
      auto r = read(*s, "k");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, old);
    }
    Ctx ctx{*s, root, *v};
    c.change(ctx);
    auto r = s->Read("ns", "k");
    if (c.after) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, *c.after);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNotFound())) << r.error().Text();
    }
  }
}

TEST_F(HotEntries_, AnEntryFromMemoryHasItsHeaderAndStillMarksItsUse) {
  Meta m{"k", 203, "text/css", "inline", Time::FromUnixSeconds(1700000000)};
  ASSERT_TRUE(s->Put("ns", m, "body{}"));
  // Kept in memory once read again.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(read(*s, "k"));
  std::string path = s->Path("ns", "k");
  const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(path, longAgo);
  auto again = read(*s, "k");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "body{}");
  EXPECT_EQ(again->meta.Key, "k");
  EXPECT_EQ(again->meta.Status, 203);
  EXPECT_EQ(again->meta.ContentType, "text/css");
  EXPECT_EQ(again->meta.Disposition, "inline");
  EXPECT_EQ(again->meta.FetchedAt, m.FetchedAt);
  EXPECT_GT(std::filesystem::last_write_time(path), longAgo);
}

// Only an entry read to its authenticated end is kept: an entry read in part,
// one read with damage, and one over the size bound still come from the file
// (and its damage still shows).
TEST_F(HotEntries_, OnlyWholeGoodSmallEntriesAreKept) {
  auto damageLastByte = [&](const std::string& key) {
    std::string path = s->Path("ns", key);
    std::string file = quillo::testing::readFile(path);
    file.back() = static_cast<char>(file.back() ^ 1);
    quillo::testing::writeFile(path, file);
  };
  const std::string small = testing::Pattern(100 * 1024, 1);
  const std::string big = testing::Pattern(HotEntries::kMaxBody + 1, 2);

  ASSERT_TRUE(s->Put("ns", Meta{"part"}, small));
  {
    auto g = s->Get("ns", "part");
    ASSERT_TRUE(g);
    char buf[1000];
    ASSERT_TRUE(ReadFull(*g->body, buf, sizeof buf));
  }
  ASSERT_TRUE(s->Put("ns", Meta{"big"}, big));
  ASSERT_TRUE(read(*s, "big"));
  for (const char* key : {"part", "big"}) {
    SCOPED_TRACE(key);
    damageLastByte(key);
    EXPECT_FALSE(s->Read("ns", key));
  }

  ASSERT_TRUE(s->Put("ns", Meta{"bad"}, small));
  damageLastByte("bad");
  EXPECT_FALSE(s->Read("ns", "bad"));
  EXPECT_FALSE(s->Read("ns", "bad"));
}

}  // namespace
}  // namespace quillo::store
