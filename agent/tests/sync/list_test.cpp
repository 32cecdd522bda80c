#include "agent/sync/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/passthrough/docs.h"

namespace quillo::agent {
namespace {

using ::testing::ElementsAre;

// A page of `n` rows with ids <prefix>-<i> and a created_at per row.
Json page(int n, std::string_view prefix = "d", int from = 0) {
  Json docs = Json::array();
  for (int i = from; i < from + n; ++i) {
    docs.push_back({{"id", std::string(prefix) + "-" + std::to_string(i)},
                    {"created_at", "2026-01-01T00:00:00." + std::to_string(100000 + i) + "Z"}});
  }
  return Json{{"documents", docs}};
}

std::vector<std::string> ids(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const Json& r : rows) out.push_back(rowText(r, "id"));
  return out;
}

TEST(ListPager, FirstPageHasNoCursor) {
  ListPager p;
  EXPECT_EQ(p.next(), "/api/documents?limit=500");
}

TEST(ListPager, ShortPageEndsTheList) {
  ListPager p;
  ASSERT_TRUE(p.add(EncodeJSON(page(3))));
  EXPECT_EQ(p.next(), std::nullopt);
  EXPECT_THAT(ids(p.take()), ElementsAre("d-0", "d-1", "d-2"));
}

// A full page asks for one more with the cursor of its last row, query-escaped.
TEST(ListPager, FullPageAsksOnWithTheLastRowsCursor) {
  ListPager p;
  Json first = page(500);
  first["documents"][499] = {{"id", "last id/+"}, {"created_at", "2026-01-01T00:00:00+02:00"}};
  ASSERT_TRUE(p.add(EncodeJSON(first)));
  EXPECT_EQ(p.next(),
            "/api/documents?limit=500&before=2026-01-01T00%3A00%3A00%2B02%3A00"
            "&before_id=last+id%2F%2B");
  ASSERT_TRUE(p.add(EncodeJSON(page(0))));
  EXPECT_EQ(p.next(), std::nullopt);
  EXPECT_EQ(p.take().size(), 500u);
}

// A server that ignores the cursor repeats its first page: the second request
// adds nothing and ends the paging, each row kept once.
TEST(ListPager, RepeatedPageEndsThePaging) {
  ListPager p;
  std::string body = EncodeJSON(page(500));
  ASSERT_TRUE(p.add(body));
  ASSERT_TRUE(p.next());
  ASSERT_TRUE(p.add(body));
  EXPECT_EQ(p.next(), std::nullopt);
  EXPECT_EQ(p.take().size(), 500u);
}

TEST(ListPager, DropsDuplicateAndNonTextIds) {
  ListPager p;
  ASSERT_TRUE(p.add(R"({"documents":[{"id":"a","n":1},{"id":"a","n":2},{"id":7},{},{"id":""},)"
                    R"({"id":"b"}]})"));
  auto rows = p.take();
  ASSERT_THAT(ids(rows), ElementsAre("a", "b"));
  EXPECT_EQ(rows[0]["n"], 1);
}

// The cursor is that of the last row as received, even when it was a
// duplicate; without a created_at text the next page carries no cursor.
TEST(ListPager, CursorFromTheLastReceivedRow) {
  ListPager p;
  Json first = page(500);
  first["documents"][499] = {{"id", "d-0"}, {"created_at", "2026-02-02T00:00:00Z"}};
  ASSERT_TRUE(p.add(EncodeJSON(first)));
  EXPECT_EQ(p.next(), "/api/documents?limit=500&before=2026-02-02T00%3A00%3A00Z&before_id=d-0");
  Json second = page(500, "e");
  second["documents"][499].erase("created_at");
  ASSERT_TRUE(p.add(EncodeJSON(second)));
  EXPECT_EQ(p.next(), "/api/documents?limit=500");
}

// The page cap ends the paging without an error, with the rows gathered.
TEST(ListPager, StopsAtThePageCap) {
  ListPager p(ListBounds{.pages = 3});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.next()) << i;
    ASSERT_TRUE(p.add(EncodeJSON(page(500, "p", i * 500))));
  }
  EXPECT_EQ(p.next(), std::nullopt);
  EXPECT_EQ(p.take().size(), 1500u);
}

TEST(ListPager, PageShapes) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {"missing documents", R"({"total":0})", true},
      {"null documents", R"({"documents":null})", true},
      {"member name in other case", R"({"Documents":[{"id":"x"}]})", true},
      {"not JSON", "<html>", false},
      {"an array", "[]", false},
      {"documents not an array", R"({"documents":{}})", false},
      {"a row not an object", R"({"documents":["x"]})", false},
      {"cut off", R"({"documents":[{"id":"x"})", false},
  };
  for (const Case& c : cases) {
    ListPager p;
    EXPECT_EQ(p.add(c.body).has_value(), c.ok) << c.name;
    // A failed page leaves the pager asking for the same page.
    if (!c.ok) {
      EXPECT_EQ(p.next(), "/api/documents?limit=500") << c.name;
    }
  }
}

// A whole list is bounded in bytes and in rows, whatever each page holds: a
// server that loops through new ids, or sends one huge page, gets an error,
// not hours of paging or gigabytes held.
TEST(ListPager, AWholeListIsBoundedInBytesAndRows) {
  const std::string full = EncodeJSON(page(500));
  struct Case {
    const char* name;
    ListBounds bounds;
    std::vector<std::string> pages;
  };
  const Case cases[] = {
      {"bytes",
       ListBounds{.bytes = 2 * full.size() + 10},
       {full, EncodeJSON(page(500, "d", 500)), EncodeJSON(page(500, "d", 1000))}},
      {"rows", ListBounds{.rows = 900}, {full, EncodeJSON(page(500, "d", 500))}},
      {"rows in one page", ListBounds{.rows = 900}, {EncodeJSON(page(1000))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListPager p(c.bounds);
    Result<void> last = Ok();
    for (const auto& body : c.pages) {
      ASSERT_TRUE(p.next());
      EXPECT_LE(p.budget(1 << 30), c.bounds.bytes);
      last = p.add(body);
      if (!last) break;
    }
    ASSERT_FALSE(last);
    EXPECT_TRUE(last.error().Is(ErrListTooLong()));
  }
  // What the bytes leave is what the next page may take.
  ListPager p(ListBounds{.bytes = full.size() + 100});
  ASSERT_TRUE(p.add(full));
  EXPECT_EQ(p.budget(1 << 20), 100u);
}

}  // namespace
}  // namespace quillo::agent
