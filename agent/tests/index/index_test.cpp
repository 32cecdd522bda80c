#include "index/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "index/rank.h"
#include "index/text.h"
#include "support/index_access.h"

namespace quillo::index {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

std::unique_ptr<Index> newIndex(BatchLimits limits = {}) {
  auto idx = Index::New(limits);
  if (!idx) {
    ADD_FAILURE() << idx.error().Text();
    std::abort();  // nothing below can run without an index
  }
  return std::move(*idx);
}

std::vector<std::string> ids(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.DocumentID);
  return out;
}

auto hasID(const std::string& id) { return Contains(Field(&Hit::DocumentID, id)); }

// A handful of Hebrew and English documents, each built to show one behaviour.
const std::vector<IndexDoc>& corpus() {
  static const std::vector<IndexDoc> docs = {
      {"lease", "חוזה שכירות.pdf", "contract", "חוזה שכירות לדירה", "צד: משכיר",
       "הסכם בין המשכיר לבין השוכר על הדירה ברחוב הרצל. דמי השכירות ישולמו בכל חודש עד סוף תקופת "
       "החוזה."},
      {"house", "תכנית.docx", "plan", "", "", "תכנית לשיפוץ הבית והחצר"},
      {"tohouse", "מכתב.txt", "letter", "", "", "הזמנה לבית הכנסת ביום שישי"},
      {"invoice", "invoice-2024.pdf", "invoice", "Invoice for consulting services",
       "customer: Acme Ltd",
       "Invoice number 2024 for consulting services rendered in March. Payment is due within "
       "thirty days of the date of this invoice."},
      {"minutes", "minutes.txt", "notes", "Board meeting", "attendees: Dana, Avi",
       "Minutes of the board meeting. The budget was approved and the audit was scheduled."},
      {"budget", "budget.xlsx", "sheet", "", "owner: finance team", "Quarterly figures only."},
  };
  return docs;
}

class CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    idx = newIndex();
    for (const auto& d : corpus()) ASSERT_TRUE(idx->Put(d));
  }
  std::vector<Hit> search(std::string_view q, int limit = 25) {
    auto r = idx->Search(q, limit);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Hit>{};
  }
  std::unique_ptr<Index> idx;
};

TEST_F(CorpusTest, HitsCarryTheRowAndAnEmptyType) {
  auto hits = search("consulting");
  ASSERT_THAT(hits, SizeIs(1));
  const Hit& h = hits[0];
  EXPECT_EQ(h.DocumentID, "invoice");
  EXPECT_EQ(h.Filename, "invoice-2024.pdf");
  EXPECT_EQ(h.ShortSummary, "Invoice for consulting services");
  EXPECT_EQ(h.DocType, "");
  EXPECT_GT(h.Score, 0);
  EXPECT_THAT(h.Snippet, HasSubstr("«consulting»"));
}

TEST_F(CorpusTest, AllWordsMustMatch) {
  EXPECT_THAT(ids(search("board budget")), ElementsAre("minutes"));
  // Terms are prefixes, and the tokenizer folds case.
  EXPECT_THAT(ids(search("INVOI")), ElementsAre("invoice"));
}

TEST_F(CorpusTest, FallsBackToAnyWord) {
  // No document holds both words: any word may match then.
  auto hits = search("audit thirty");
  EXPECT_THAT(hits, AllOf(SizeIs(2), hasID("minutes"), hasID("invoice")));
  // The fallback drops stop words and short words.
  EXPECT_THAT(search("the zz"), IsEmpty());
  // One word without a match does not fall back.
  EXPECT_THAT(search("zebra"), IsEmpty());
}

TEST_F(CorpusTest, QueryWithoutWordsGivesNothing) {
  for (const char* q : {"", "   ", "?!.,-", "\"\"", "()*"}) {
    auto r = idx->Search(q, 10);
    ASSERT_TRUE(r) << q;
    EXPECT_THAT(*r, IsEmpty()) << q;
  }
}

TEST_F(CorpusTest, HebrewPrefixes) {
  // A prefixed query word finds the bare word: והבית has the variant בית.
  EXPECT_THAT(search("והבית"), AllOf(hasID("house"), hasID("tohouse")));
  // A bare query word finds prefixed words through the stored variants:
  // "tohouse" holds only לבית.
  EXPECT_THAT(search("בית"), AllOf(hasID("house"), hasID("tohouse")));
  // The same with a different prefix on both sides.
  EXPECT_THAT(ids(search("בשכירות")), ElementsAre("lease"));
  EXPECT_THAT(ids(search("שוכר")), ElementsAre("lease"));
}

TEST_F(CorpusTest, SnippetsMarkTheMatch) {
  struct Case {
    const char* query;
    const char* id;
    std::string snippet;  // empty: no snippet
  } const cases[] = {
      // body and details both match: the body's excerpt
      {"המשכיר", "lease",
       "הסכם בין «המשכיר» לבין השוכר על הדירה ברחוב הרצל. דמי השכירות ישולמו בכל חודש…"},
      {"finance", "budget", "owner: «finance» team"},  // details only
      {"budget.xlsx", "budget", ""},                   // file name only
      {"board meeting", "minutes",
       "Minutes of the «board» «meeting». The budget was approved and "
       "the audit was scheduled."},
      {"לדירה", "lease", ""},  // summary only
      {"בית", "tohouse", ""},  // variants only
  };
  for (const auto& c : cases) {
    auto hits = search(c.query);
    auto it =
        std::find_if(hits.begin(), hits.end(), [&](const Hit& h) { return h.DocumentID == c.id; });
    ASSERT_NE(it, hits.end()) << c.query;
    EXPECT_EQ(it->Snippet, c.snippet) << c.query;
  }
}

TEST(Index, FileNameOutranksBody) {
  auto idx = newIndex();
  ASSERT_TRUE(idx->Put({"inname", "zebra", "", "", "", "plain words here"}));
  ASSERT_TRUE(idx->Put({"inbody", "plain", "", "", "", "zebra words here"}));
  auto hits = idx->Search("zebra", 10);
  ASSERT_TRUE(hits);
  ASSERT_THAT(ids(*hits), ElementsAre("inname", "inbody"));
  EXPECT_GT((*hits)[0].Score, (*hits)[1].Score);
}

TEST(Index, PutReplacesRemoveAndClearDelete) {
  auto idx = newIndex();
  EXPECT_EQ(idx->Count(), 0);
  ASSERT_TRUE(idx->Put({"a", "first.txt", "", "", "", "old words"}));
  ASSERT_TRUE(idx->Put({"b", "second.txt", "", "", "", "other"}));
  ASSERT_TRUE(idx->Put({"a", "first.txt", "", "", "", "new words"}));
  EXPECT_EQ(idx->Count(), 2);
  EXPECT_THAT(*idx->Search("old", 10), IsEmpty());
  EXPECT_THAT(ids(*idx->Search("new", 10)), ElementsAre("a"));

  idx->Remove("a");
  idx->Remove("missing");
  EXPECT_EQ(idx->Count(), 1);
  EXPECT_THAT(*idx->Search("words", 10), IsEmpty());

  idx->Clear();
  EXPECT_EQ(idx->Count(), 0);
  EXPECT_THAT(*idx->Search("other", 10), IsEmpty());
}

// Row ids are fixed per id: removing and putting again in any order must never
// let one document's row replace another's.
TEST(Index, RowsStayApartAcrossRemoveAndClear) {
  auto idx = newIndex();
  auto put = [&](const char* id) {
    ASSERT_TRUE(idx->Put({id, std::string(id) + ".txt", "", "", "", "shared"}));
  };
  put("a");
  put("b");
  idx->Remove("b");
  put("c");
  put("b");
  put("a");
  EXPECT_EQ(idx->Count(), 3);
  EXPECT_THAT(*idx->Search("shared", 10), AllOf(SizeIs(3), hasID("a"), hasID("b"), hasID("c")));

  idx->Clear();
  put("c");
  put("a");
  idx->Remove("c");
  put("b");
  EXPECT_EQ(idx->Count(), 2);
  EXPECT_THAT(*idx->Search("shared", 10), AllOf(SizeIs(2), hasID("a"), hasID("b")));
}

// Rows replaced and removed over and over (the index compacts itself on the
// way) still give exactly the live rows.
TEST(Index, ChurnKeepsOnlyLiveRows) {
  auto idx = newIndex();
  for (int version = 0; version < 30; ++version) {
    for (const char* id : {"a", "b", "c", "d"}) {
      std::string body = "shared v" + std::to_string(version) + " " + id;
      ASSERT_TRUE(idx->Put({id, std::string(id) + ".txt", "", "", "", body}));
    }
    if (version % 3 == 0) idx->Remove("d");
  }
  EXPECT_EQ(idx->Count(), 4);
  EXPECT_THAT(*idx->Search("shared", 10), SizeIs(4));
  EXPECT_THAT(*idx->Search("v29", 10), SizeIs(4));
  EXPECT_THAT(*idx->Search("v28", 10), IsEmpty());
  idx->Remove("d");
  EXPECT_THAT(*idx->Search("v29", 10), SizeIs(3));
  EXPECT_EQ(idx->Count(), 3);
}

// A Put that fails (here: a text over the connection's length limit) leaves
// the previous row of its id and every put before it, whether those are
// committed already or not, and the ranking still knows every row's length:
// the scores are those of an index that never saw the failed puts.
TEST(Index, FailedPutKeepsThePreviousRowAndEveryOtherPut) {
  // Batches of 64 puts: two are committed and one is open when the failures
  // come.
  auto idx = newIndex({.puts = 64});
  auto clean = newIndex();
  auto doc = [](int i, const std::string& body) {
    std::string id = "d" + std::to_string(i);
    return IndexDoc{id, id + ".txt", "", "", "", body};
  };
  auto putBoth = [&](const IndexDoc& d) {
    ASSERT_TRUE(idx->Put(d));
    ASSERT_TRUE(clean->Put(d));
  };
  // The texts differ in length, so their scores do.
  for (int i = 0; i < 140; ++i)
    putBoth(doc(i, "old words" + std::string(i % 7, 'x') + " w" + std::to_string(i)));
  sqlite3* conn = IndexTestAccess::connection(*idx);
  int limit = sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, 4096);
  const std::string tooLong = "new words " + std::string(5000, 'y');
  for (int i : {3, 138, 139, 0}) EXPECT_FALSE(idx->Put(doc(i, tooLong))) << i;
  EXPECT_FALSE(idx->Put(doc(199, tooLong)));
  sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, limit);
  putBoth(doc(138, "old words and more"));
  putBoth(doc(140, "old words"));

  EXPECT_EQ(idx->Count(), 141);
  EXPECT_THAT(*idx->Search("new", 100), IsEmpty());
  for (const char* q : {"old", "words w3", "more", "w139"}) {
    auto got = idx->Search(q, 100);
    auto want = clean->Search(q, 100);
    ASSERT_TRUE(got && want) << q;
    ASSERT_EQ(got->size(), want->size()) << q;
    for (std::size_t k = 0; k < got->size(); ++k) {
      EXPECT_EQ((*got)[k].DocumentID, (*want)[k].DocumentID) << q << " at " << k;
      EXPECT_EQ((*got)[k].Score, (*want)[k].Score) << q << " at " << k;
    }
  }
}

// The index ranks and excerpts as a plain query over the same table would:
// bm25 with the column weights, ordered by it, and both snippets.
TEST_F(CorpusTest, RanksAsWeightedBM25) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(db.get(),
                         "CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, filename, summary, "
                         "details, body, extra, tokenize = 'unicode61 remove_diacritics 2')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql, -1, &st, nullptr), SQLITE_OK) << sql;
    return std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>(st, &sqlite3_finalize);
  };
  auto bind = [](sqlite3_stmt* st, int i, const std::string& text) {
    sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  };
  auto insert = prepare(
      "INSERT INTO docs (id, filename, summary, details, body, extra) VALUES (?, ?, ?, ?, ?, ?)");
  for (const auto& d : corpus()) {
    std::string extra = variants(d.Filename + " " + d.Summary + " " + d.Details + " " + d.Body);
    const std::string* cols[] = {&d.ID, &d.Filename, &d.Summary, &d.Details, &d.Body, &extra};
    for (int i = 0; i < 6; ++i) bind(insert.get(), i + 1, *cols[i]);
    ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
    sqlite3_reset(insert.get());
  }
  auto query = prepare(
      "SELECT id, bm25(docs, 0, 8.0, 4.0, 2.0, 1.0, 0.5) AS rank, "
      "snippet(docs, 4, '«', '»', '…', 14), snippet(docs, 3, '«', '»', '…', 14) "
      "FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 25");

  for (const char* q :
       {"invoice", "the", "בית", "והבית", "השוכר", "board meeting", "finance", "2024"}) {
    std::vector<Hit> want;
    bind(query.get(), 1, matchExpr(q, " AND ", false));
    while (sqlite3_step(query.get()) == SQLITE_ROW) {
      Hit h;
      h.DocumentID = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
      h.Score = -sqlite3_column_double(query.get(), 1);
      for (int col : {2, 3}) {
        std::string snip = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), col));
        if (h.Snippet.empty() && snip.find("«") != std::string::npos) h.Snippet = snip;
      }
      want.push_back(h);
    }
    sqlite3_reset(query.get());
    ASSERT_THAT(want, Not(IsEmpty())) << q;

    auto got = search(q);
    ASSERT_EQ(ids(got), ids(want)) << q;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].Score, want[i].Score) << q;
      EXPECT_EQ(got[i].Snippet, want[i].Snippet) << q;
    }
  }
}

TEST(Index, Limits) {
  auto idx = newIndex();
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(idx->Put({"d" + std::to_string(i), "", "", "", "", "common text"}));
  }
  struct Case {
    int limit;
    std::size_t want;
  } const cases[] = {{0, 25}, {-1, 25}, {101, 25}, {1, 1}, {7, 7}, {100, 100}};
  for (auto c : cases) {
    auto hits = idx->Search("common", c.limit);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), c.want) << c.limit;
  }
}

// Queries that must not change the meaning of the match expression: each gives
// hits or none, never an error, and leaves the table as it was.
TEST(Index, HostileQueries) {
  auto idx = newIndex();
  ASSERT_TRUE(idx->Put({"z", "zebra.txt", "", "", "", "a zebra in the NEAR field"}));
  ASSERT_TRUE(idx->Put({"o", "other.txt", "", "", "", "nothing to see"}));

  std::string manyWords;
  for (int i = 0; i < 1000; ++i) manyWords += "w" + std::to_string(i) + " ";
  manyWords += "zebra";

  struct Case {
    const char* name;
    std::string query;
    bool findsZebra;
  } const cases[] = {
      {"lone quote", "\"", false},
      {"unterminated phrase", "\"zebra", true},
      {"quote inside", "zeb\"ra", false},
      {"empty phrase", "\"\" zebra", true},
      {"parentheses", "((zebra", true},
      {"closing parentheses", "zebra))", true},
      {"NEAR group", "NEAR(zebra field, 2)", true},
      {"operators", "zebra AND OR NOT", true},
      {"lone operator", "NOT", false},
      {"star", "*", false},
      {"prefix star", "zeb*", true},
      {"caret", "^zebra", true},
      {"column filter", "filename:zebra", true},
      {"column set", "{filename body}: zebra", true},
      {"minus column", "- body : zebra", true},
      {"rank column", "rank:zebra", true},
      {"table name", "docs:zebra", true},
      {"sql", "'; DROP TABLE docs; --", false},
      {"control characters", "\x01\x02zebra\x7f\x1b[0m", true},
      {"nul byte", std::string("zebra\0\0", 7), true},
      {"invalid utf-8", "\xff\xfe zebra \xc0\xaf", true},
      {"truncated utf-8", "zebra \xd7", true},
      {"surrogate", "\xed\xa0\x80zebra", true},
      {"combining marks only", "\u0301\u05B8", false},
      {"geresh and gershayim", "צה\"ל ת׳", false},
      {"many words", manyWords, true},
      {"long word", std::string(100000, 'q') + " zebra", true},
  };
  for (const auto& c : cases) {
    for (auto fn : {&Index::Search, &Index::SearchAny}) {
      auto hits = (idx.get()->*fn)(c.query, 10);
      ASSERT_TRUE(hits) << c.name << ": " << hits.error().Text();
      if (c.findsZebra) {
        EXPECT_THAT(*hits, hasID("z")) << c.name;
      }
    }
  }
  EXPECT_EQ(idx->Count(), 2);
}

// A search ranks, outside the shard's lock, on the lengths as they were when
// it read the rows: the writes after that change a copy.
TEST(RowLengths, ASnapshotKeepsWhatItWasTakenWith) {
  constexpr std::int64_t kNextBlock = RowLengths::kBlock;
  RowLengths lengths;
  lengths.Set(1, 10);
  lengths.Set(2, 20);
  RowLengths::Snap before = lengths.Snapshot();
  lengths.Set(1, 11);
  lengths.Set(kNextBlock + 5, 40);  // a block of its own
  RowLengths::Snap after = lengths.Snapshot();
  lengths.Set(kNextBlock + 5, 41);
  lengths.Clear();
  EXPECT_EQ(before.Get(1), 10);
  EXPECT_EQ(before.Get(2), 20);
  EXPECT_EQ(before.Get(kNextBlock + 5), -1);
  EXPECT_EQ(after.Get(1), 11);
  EXPECT_EQ(after.Get(kNextBlock + 5), 40);
  EXPECT_EQ(after.Get(3), -1);
  EXPECT_EQ(lengths.Get(1), -1);
  lengths.Set(2, 21);
  EXPECT_EQ(lengths.Get(2), 21);
  EXPECT_EQ(after.Get(2), 20);
}

TEST(Index, ConcurrentUse) {
  auto idx = newIndex();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i % 10);
        if (i % 7 == 0) idx->Remove(id);
        EXPECT_TRUE(idx->Put({id, "file.txt", "", "", "", "shared words והבית"}));
        EXPECT_TRUE(idx->Search("shared בית", 5));
        (void)idx->Count();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(idx->Count(), 40);  // every id ends on a Put
}

// Documents prepared on other threads and put later give the rows that Put
// gives them, also when they replace rows put the other way.
TEST(Index, PreparedDocumentsGoInAsPut) {
  auto prepared = newIndex();
  auto plain = newIndex();
  std::vector<IndexDoc> docs;
  for (int i = 0; i < 40; ++i) {
    docs.push_back({"d" + std::to_string(i % 30), "file" + std::to_string(i) + ".txt", "", "",
                    "customer והלקוח", "shared words v" + std::to_string(i) + " הבית"});
  }
  std::vector<Result<PreparedDoc>> ready(docs.size(), Fail("not prepared"));
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < docs.size(); i += 4) ready[i] = Index::Prepare(docs[i]);
      });
    }
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    ASSERT_TRUE(ready[i]) << i;
    // Every third document goes in unprepared: both ways replace each other.
    ASSERT_TRUE(i % 3 == 0 ? prepared->Put(docs[i]) : prepared->PutPrepared(std::move(*ready[i])));
    ASSERT_TRUE(plain->Put(docs[i]));
  }
  EXPECT_EQ(prepared->Count(), plain->Count());
  for (const char* q : {"shared", "v35", "v5", "בית", "לקוח", "file3"}) {
    auto got = prepared->Search(q, 100);
    auto want = plain->Search(q, 100);
    ASSERT_TRUE(got && want) << q;
    ASSERT_EQ(got->size(), want->size()) << q;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].DocumentID, (*want)[i].DocumentID) << q;
      EXPECT_EQ((*got)[i].Score, (*want)[i].Score) << q;
      EXPECT_EQ((*got)[i].Snippet, (*want)[i].Snippet) << q;
    }
  }
}

TEST(Hit, JSONMembersInOrder) {
  Hit h{"d1", "a<b.pdf", "invoice", "short", 1.5, "x «y» z"};
  EXPECT_EQ(EncodeJSON(h.ToJSON()),
            R"({"document_id":"d1","filename":"a\u003cb.pdf","doc_type":"invoice",)"
            R"("short_summary":"short","score":1.5,"snippet":"x «y» z"})");
}

// The puts a load queues to the shards' writers go in as Put would have put
// them, in the order given (row ids and so the order of equal ranks
// included); a Put or Remove of the same id meanwhile wins over the queued
// put, and Clear drops what is queued.
class QueuedPutsTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(QueuedPutsTest, GoInAsPutAndTheNewerWritesWin) {
  auto made = Index::New({.puts = 16}, GetParam());
  auto plainMade = Index::New({.puts = 16}, 1);
  ASSERT_TRUE(made && plainMade);
  Index& idx = **made;
  Index& plain = **plainMade;
  auto doc = [](int i, const std::string& words) {
    std::string id = "d" + std::to_string(i);
    // Equal lengths every fourth document: their ranks tie.
    return IndexDoc{id, id + ".txt", "",
                    "", "",          words + std::string(i % 4, 'x') + " w" + std::to_string(i)};
  };
  for (int i = 0; i < 300; ++i) {
    auto p = Index::Prepare(doc(i, "queued words"));
    ASSERT_TRUE(p);
    idx.AwaitRoom(p->doc.ID);
    idx.PutLater(std::move(*p));
    // The sync's writes, while the load's put of the same document is
    // likely still queued, and once it is long written.
    if (i == 5 || i == 120) {
      ASSERT_TRUE(idx.Put(doc(i, "synced words")));
    }
    if (i == 7 || i == 130) idx.Remove("d" + std::to_string(i));
  }
  idx.Flush();
  for (int i = 0; i < 300; ++i) {
    if (i == 7 || i == 130) continue;
    ASSERT_TRUE(plain.Put(doc(i, i == 5 || i == 120 ? "synced words" : "queued words")));
  }
  EXPECT_EQ(idx.Count(), 298);
  for (const char* q : {"queued", "synced", "w7", "w5", "words", "w1"}) {
    auto got = idx.Search(q, 100);
    auto want = plain.Search(q, 100);
    ASSERT_TRUE(got && want) << q;
    ASSERT_EQ(ids(*got), ids(*want)) << q;
    for (std::size_t k = 0; k < got->size(); ++k) {
      EXPECT_EQ((*got)[k].Score, (*want)[k].Score) << q << " at " << k;
    }
  }
  EXPECT_THAT(ids(*idx.Search("synced", 10)), ElementsAre("d5", "d120"));
  EXPECT_THAT(ids(*idx.Search("w7", 100)), AllOf(Not(IsEmpty()), Not(Contains("d7"))));

  for (int i = 0; i < 200; ++i) {
    auto p = Index::Prepare(doc(1000 + i, "late words"));
    ASSERT_TRUE(p);
    idx.AwaitRoom(p->doc.ID);
    idx.PutLater(std::move(*p));
  }
  idx.Clear();
  idx.Flush();
  EXPECT_EQ(idx.Count(), 0);
  EXPECT_THAT(*idx.Search("late", 10), IsEmpty());
}

// Searches of several shards run beside puts, queued puts, removes and
// Clear on other threads (for ThreadSanitizer), and every search succeeds.
TEST_P(QueuedPutsTest, ConcurrentUseOfTheShards) {
  auto made = Index::New({.puts = 8}, GetParam());
  ASSERT_TRUE(made);
  Index& idx = **made;
  // Clear runs beside the others' writes, once every thread has reached it,
  // and each of them puts all of its ids again after it (from i = 30).
  std::latch reached(4), cleared(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i % 10);
        IndexDoc d{id, "file.txt", "", "", "", "shared words והבית " + id};
        if (i == 20) reached.count_down();
        if (t == 0 && i == 20) {
          reached.wait();
          idx.Clear();
          cleared.count_down();
        }
        if (t != 0 && i == 30) cleared.wait();
        if (i % 7 == 0) idx.Remove(id);
        if (i % 3 == 0) {
          auto p = Index::Prepare(d);
          EXPECT_TRUE(p);  // not ASSERT: a thread that left early would keep the others waiting
          if (!p) continue;
          idx.AwaitRoom(id);
          idx.PutLater(std::move(*p));
        }
        EXPECT_TRUE(idx.Put(d));
        auto hits = idx.Search("shared בית", 5);
        EXPECT_TRUE(hits) << (hits ? "" : hits.error().Text());
        (void)idx.Count();
      }
    });
  }
  for (auto& th : threads) th.join();
  idx.Flush();
  EXPECT_EQ(idx.Count(), 40);  // every id ends on a Put, of the same text as any queued
}

INSTANTIATE_TEST_SUITE_P(Shards, QueuedPutsTest, ::testing::Values(1u, 3u));

}  // namespace
}  // namespace quillo::index
