#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "store/store.h"
#include "store_test_util.h"

namespace quillo::store {
namespace {

using testing::StoreFixture;

class Housekeeping : public StoreFixture {
 protected:
  // Entries a, b, c of equal size, last used in that order.
  void putThree() {
    for (int i = 0; i < 3; ++i) {
      std::string key(1, static_cast<char>('a' + i));
      ASSERT_TRUE(
          s->Put("ns", Meta{key, 200, "", "", testing::FixedTime()}, std::string(500, 'x')));
      setUsed(key, 1000 + i * 1000);
    }
    ASSERT_EQ(size("a"), size("b"));
    ASSERT_EQ(size("b"), size("c"));
  }
  void setUsed(const std::string& key, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, s->Path("ns", key).c_str(), ts, 0), 0);
  }
  std::int64_t size(const std::string& key) {
    return static_cast<std::int64_t>(std::filesystem::file_size(s->Path("ns", key)));
  }
  std::set<std::string> left() {
    std::set<std::string> out;
    for (const char* k : {"a", "b", "c"}) {
      if (s->Has("ns", k)) out.insert(k);
    }
    return out;
  }
};

TEST_F(Housekeeping, MissingNamespace) {
  EXPECT_EQ(s->Usage("none").bytes, 0);
  EXPECT_EQ(s->Usage("none").files, 0);
  EXPECT_EQ(s->Trim("none", 0), 0);
  EXPECT_TRUE(s->Drop("none"));
}

TEST_F(Housekeeping, DropRemovesOneNamespace) {
  ASSERT_TRUE(s->Put("ns", Meta{"a"}, "x"));
  ASSERT_TRUE(s->Put("ns", Meta{"b"}, "x"));
  ASSERT_TRUE(s->Put("keep", Meta{"a"}, "x"));
  ASSERT_TRUE(s->Drop("ns"));
  EXPECT_FALSE(std::filesystem::exists(s->nsDir("ns")));
  EXPECT_FALSE(s->Has("ns", "a"));
  EXPECT_TRUE(s->Has("keep", "a"));
}

TEST_F(Housekeeping, UsageCountsFilesOnDiskWithTemporaryOnes) {
  ASSERT_TRUE(s->Put("ns", Meta{"a"}, std::string(70000, 'x')));
  ASSERT_TRUE(s->Put("ns", Meta{"b"}, ""));
  ASSERT_TRUE(s->Begin("ns", Meta{"c"}));  // dropped unfinished: its file stays
  std::int64_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s->nsDir("ns"))) {
    if (!e.is_directory()) bytes += static_cast<std::int64_t>(e.file_size());
  }
  auto u = s->Usage("ns");
  EXPECT_EQ(u.files, 3);
  EXPECT_EQ(u.bytes, bytes);
  EXPECT_GT(u.bytes, 70000);  // sizes on disk, encryption included
}

TEST_F(Housekeeping, TrimRemovesLeastRecentlyUsedFirst) {
  struct Case {
    const char* name;
    double limitInSizes;  // the limit as a multiple of one entry's size
    std::set<std::string> kept;
    int removed;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"at the limit", 3, {}, 0, {"a", "b", "c"}},
      {"one and a half", 1.5, {}, 2, {"c"}},
      {"oldest kept", 1.5, {"a"}, 2, {"a"}},
      {"zero", 0, {}, 3, {}},
      {"negative", -1, {}, 3, {}},
      {"all kept", 0, {"a", "b", "c"}, 0, {"a", "b", "c"}},
      {"kept alone over the limit", 1, {"b", "c"}, 1, {"b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s->Drop("ns"));
    putThree();
    std::set<std::string> keepPaths;
    for (const auto& k : c.kept) keepPaths.insert(s->Path("ns", k));
    auto limit = static_cast<std::int64_t>(c.limitInSizes * static_cast<double>(size("a")));
    int n = s->Trim("ns", limit, [&](const std::string& p) { return keepPaths.count(p) > 0; });
    EXPECT_EQ(n, c.removed);
    EXPECT_EQ(left(), c.left);
  }
}

TEST_F(Housekeeping, KeepTestSeesPathsAsPathFormsThem) {
  putThree();
  std::set<std::string> seen;
  s->Trim("ns", 0, [&](const std::string& p) {
    seen.insert(p);
    return true;
  });
  EXPECT_EQ(seen,
            (std::set<std::string>{s->Path("ns", "a"), s->Path("ns", "b"), s->Path("ns", "c")}));
}

TEST_F(Housekeeping, TrimLeavesTemporaryFilesAlone) {
  putThree();
  ASSERT_TRUE(s->Begin("ns", Meta{"d"}));  // leaves ".tmp-N"
  EXPECT_EQ(s->Usage("ns").files, 4);
  EXPECT_EQ(s->Trim("ns", 0), 3);
  EXPECT_EQ(s->Usage("ns").files, 1);
  EXPECT_EQ(s->Trim("ns", 0), 0);
}

TEST_F(Housekeeping, ReadingMakesAnEntryTheLastCandidate) {
  putThree();
  ASSERT_TRUE(s->Get("ns", "a"));
  EXPECT_EQ(s->Trim("ns", size("a") * 3 / 2), 2);
  EXPECT_EQ(left(), (std::set<std::string>{"a"}));
}

}  // namespace
}  // namespace quillo::store
