// Small entries read lately are answered from memory: what is read must still
// be what the store holds on disk, whatever changed the entry since.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>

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

// Room::FreeOnly (an entry read ahead) takes only room that is free and
// pushes nothing out; Room::Evict (an entry read again) pushes out the least
// recently used. A body over kMaxBody is never kept.
TEST(HotEntriesRoom, FreeOnlyTakesRoomThatIsFree) {
  HotEntries hot;
  auto item = [](std::size_t n) {
    auto it = std::make_shared<HotEntries::Item>();
    it->body.assign(n, 'x');
    return it;
  };
  constexpr std::size_t kBody = HotEntries::kMaxBody;
  constexpr std::size_t kFit = HotEntries::kTotal / kBody;
  for (std::size_t i = 0; i < kFit; ++i) {
    EXPECT_TRUE(hot.Keep("p" + std::to_string(i), item(kBody), HotEntries::Room::FreeOnly)) << i;
  }
  EXPECT_FALSE(hot.HasRoom(1));
  EXPECT_FALSE(hot.Keep("more", item(1), HotEntries::Room::FreeOnly));
  EXPECT_FALSE(hot.Find("more", ""));
  // In place of an item of the same path, its room counts as free.
  EXPECT_TRUE(hot.Keep("p0", item(kBody), HotEntries::Room::FreeOnly));
  // p1 is now the least recently used: an item read again pushes it out.
  EXPECT_TRUE(hot.Keep("again", item(1)));
  EXPECT_FALSE(hot.Find("p1", ""));
  EXPECT_TRUE(hot.Find("p2", ""));
  EXPECT_TRUE(hot.Find("p0", ""));
  EXPECT_FALSE(hot.Keep("huge", item(kBody + 1)));
  EXPECT_TRUE(hot.HasRoom(kBody - 1));
  EXPECT_FALSE(hot.HasRoom(kBody));
}

// The region of bodies read ahead hands out slots of whole pages, each once,
// up to its size; an item whose body lies there counts that body alone, and
// wipes its slot when it goes.
TEST(HotEntriesRegion, SlotsAreHandedOutOnceAndWipedWithTheirItem) {
  auto region = HotEntries::Region::Make(4 << 20);  // whole huge pages
  ASSERT_TRUE(region);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::span<char> first = region->Take(5000);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.size() % page, 0u);
  EXPECT_GE(first.size(), 5000u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.data()) % page, 0u);
  std::span<char> second = region->Take(1);
  ASSERT_EQ(second.size(), page);
  EXPECT_GE(second.data(), first.data() + first.size());  // never the same memory twice

  const std::string body = "console.log('read ahead');";
  {
    auto item = std::make_shared<HotEntries::Item>();
    item->region = region;
    item->slot = first;
    item->length = body.size();
    std::memcpy(first.data(), body.data(), body.size());
    EXPECT_EQ(item->bytes(), body);
    HotEntries hot;
    EXPECT_TRUE(hot.Keep("p", item, HotEntries::Room::FreeOnly));
    EXPECT_TRUE(hot.HasRoom(HotEntries::kTotal - body.size()));
    EXPECT_FALSE(hot.HasRoom(HotEntries::kTotal - body.size() + 1));
  }
  EXPECT_EQ(std::count(first.begin(), first.end(), '\0'), static_cast<long>(first.size()));

  std::size_t taken = first.size() + second.size();
  for (;;) {
    std::span<char> s = region->Take(100 * 1024);
    if (s.empty()) break;
    taken += s.size();
  }
  EXPECT_LE(taken, std::size_t{4} << 20);
  EXPECT_GT(taken, (std::size_t{4} << 20) - 100 * 1024 - page);
}

}  // namespace
}  // namespace quillo::store
