// The index answers every search as the straightforward form would: one FTS5
// table, a row put by deleting by id and inserting, and the query ranked with
// bm25(...) AS rank, both snippets made in the same statement. Whatever the
// index does to be fast, the hits, their order, their scores and their
// snippets must be the same, on a corpus of Hebrew words with prefix letters,
// stop words, short words and churn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/text.h"
#include "support/index_access.h"

namespace quillo::index {
namespace {

// Every term of the index with its column, the number of rows that hold it
// and the number of its instances, in order: a row that left the index with
// other values than it went in with leaves terms behind or takes others' away.
std::vector<std::string> terms(sqlite3* db) {
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, docs, col)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT term, col, doc, cnt FROM temp.terms", -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                  reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + " " +
                  std::to_string(sqlite3_column_int64(st, 2)) + " " +
                  std::to_string(sqlite3_column_int64(st, 3)));
  }
  sqlite3_finalize(st);
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE temp.terms", nullptr, nullptr, nullptr), SQLITE_OK);
  return out;
}

// The table, the writes and the query in their plainest form.
class Reference {
 public:
  Reference() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec(
        "CREATE VIRTUAL TABLE docs USING fts5("
        "id UNINDEXED, filename, summary, details, body, extra,"
        "tokenize = 'unicode61 remove_diacritics 2'"
        ")");
  }
  ~Reference() { sqlite3_close(db_); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  void Put(const IndexDoc& d) {
    exec("BEGIN");
    run("DELETE FROM docs WHERE id = ?", {d.ID});
    std::string extra = variants(d.Filename + " " + d.Summary + " " + d.Details + " " + d.Body);
    run("INSERT INTO docs (id, filename, summary, details, body, extra) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {d.ID, d.Filename, d.Summary, d.Details, d.Body, extra});
    exec("COMMIT");
  }
  void Remove(const std::string& id) { run("DELETE FROM docs WHERE id = ?", {id}); }
  void Clear() { exec("DELETE FROM docs"); }
  sqlite3* connection() { return db_; }

  // The best `limit` matching rows, best first.
  std::vector<Hit> Search(const std::string& q, int limit) {
    auto hits = search(matchExpr(q, " AND ", false), limit);
    if (!hits.empty() || words(q).size() < 2) return hits;
    return SearchAny(q, limit);
  }
  std::vector<Hit> SearchAny(const std::string& q, int limit) {
    return search(matchExpr(q, " OR ", true), limit);
  }

 private:
  void exec(const char* sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  using Stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;
  Stmt prepare(const char* sql, const std::vector<std::string>& args) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    for (std::size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(),
                        static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
    }
    return Stmt(st, &sqlite3_finalize);
  }
  void run(const char* sql, const std::vector<std::string>& args) {
    auto st = prepare(sql, args);
    EXPECT_EQ(sqlite3_step(st.get()), SQLITE_DONE) << sql;
  }

  static std::string text(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : "";
  }

  std::vector<Hit> search(const std::string& expr, int limit) {
    std::vector<Hit> hits;
    if (expr.empty()) return hits;
    auto st = prepare(
        "SELECT id, filename, summary,\n"
        "bm25(docs, 0, 8.0, 4.0, 2.0, 1.0, 0.5) AS rank,\n"
        "snippet(docs, 4, '«', '»', '…', 14),\n"
        "snippet(docs, 3, '«', '»', '…', 14)\n"
        "FROM docs WHERE docs MATCH ?\n"
        "ORDER BY rank LIMIT ?",
        {expr});
    sqlite3_bind_int(st.get(), 2, limit);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      Hit h;
      h.DocumentID = text(st.get(), 0);
      h.Filename = text(st.get(), 1);
      h.ShortSummary = text(st.get(), 2);
      h.Score = -sqlite3_column_double(st.get(), 3);
      for (int col : {4, 5}) {
        std::string snip = text(st.get(), col);
        if (h.Snippet.empty() && snip.find("«") != std::string::npos) h.Snippet = snip;
      }
      hits.push_back(std::move(h));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << expr << ": " << sqlite3_errmsg(db_);
    return hits;
  }

  sqlite3* db_ = nullptr;
};

// `got` (asked with `limit`) must be the head of `all`. Rows of equal score
// have no defined order in either, so within a run of equal scores only the
// set counts, and where the limit cuts such a run, any of its rows may be in.
void expectHead(const std::vector<Hit>& got, const std::vector<Hit>& all, int limit,
                const std::string& what) {
  if (limit < 1 || limit > 100) limit = 25;
  std::size_t want = std::min(all.size(), static_cast<std::size_t>(limit));
  ASSERT_EQ(got.size(), want) << what;
  for (std::size_t i = 0; i < want;) {
    std::size_t j = i;
    while (j < all.size() && all[j].Score == all[i].Score) ++j;
    std::set<std::string> seen;
    for (std::size_t k = i; k < std::min(j, want); ++k) {
      const Hit& g = got[k];
      EXPECT_EQ(g.Score, all[i].Score) << what << " at " << k;
      EXPECT_TRUE(seen.insert(g.DocumentID).second) << what << ": " << g.DocumentID << " twice";
      auto it = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(i),
                             all.begin() + static_cast<std::ptrdiff_t>(j),
                             [&](const Hit& h) { return h.DocumentID == g.DocumentID; });
      ASSERT_NE(it, all.begin() + static_cast<std::ptrdiff_t>(j))
          << what << ": " << g.DocumentID << " at " << k;
      EXPECT_EQ(g.Filename, it->Filename) << what;
      EXPECT_EQ(g.ShortSummary, it->ShortSummary) << what;
      EXPECT_EQ(g.Snippet, it->Snippet) << what << ": " << g.DocumentID;
      EXPECT_EQ(g.DocType, "") << what;
    }
    i = j;
  }
}

// Words as documents hold them: Hebrew stems (some of which begin with a
// prefix letter themselves), glued to zero, one or two prefix letters, stop
// words of both languages, short words, English words and numbers.
class Corpus {
 public:
  explicit Corpus(unsigned seed) : rng_(seed) {}

  std::string word() {
    int kind = pick(10);
    if (kind < 5) return prefix() + pickOf(kHebrew);
    if (kind < 7) return pickOf(stops_);
    if (kind < 9) return pickOf(kEnglish);
    return std::to_string(pick(3000));
  }
  std::string text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += pick(12) == 0 ? ". " : " ";
      s += word();
    }
    return s;
  }
  IndexDoc doc(const std::string& id) {
    IndexDoc d;
    d.ID = id;
    d.Filename = text(1 + pick(3)) + (pick(2) ? ".pdf" : ".docx");
    d.DocType = "report";
    d.Summary = pick(3) ? text(3 + pick(8)) : "";
    d.Details = pick(2) ? "customer: " + text(2 + pick(4)) + " status: " + text(1 + pick(2)) : "";
    d.Body = text(10 + pick(150));
    return d;
  }
  // One to four words as a user types them: with or without prefixes, cut
  // short, in other letter case, stop words, words no document holds.
  std::string query() {
    std::string q;
    for (int n = 1 + pick(4); n > 0; --n) {
      int kind = pick(12);
      std::string w;
      if (kind < 4) {
        w = prefix() + pickOf(kHebrew);
      } else if (kind < 6) {
        w = pickOf(stops_);
      } else if (kind < 8) {
        w = pickOf(kEnglish);
        if (pick(3) == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      } else if (kind < 10) {
        // The first two or three letters of a word (a Hebrew letter is two
        // bytes).
        std::size_t letters = 2 + static_cast<std::size_t>(pick(2));
        w = pick(2) ? pickOf(kHebrew).substr(0, 2 * letters) : pickOf(kEnglish).substr(0, letters);
      } else if (kind < 11) {
        w = pickOf(kMissing);
      } else {
        w = std::to_string(pick(3000));
      }
      q += w + (pick(4) ? " " : ", ");
    }
    return q;
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::string prefix() {
    static const std::vector<std::string> prefixes = {"ו", "ה",  "ב",  "ל",  "מ",  "ש",
                                                      "כ", "וה", "וב", "של", "מה", "כש"};
    return pick(2) ? "" : pickOf(prefixes);
  }
  const std::string& pickOf(const std::vector<std::string>& v) {
    return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
  }

  const std::vector<std::string> kHebrew = {
      "בית",   "ספר",   "חוזה",  "שכירות", "דירה",  "תשלום", "חשבון", "לקוח",  "פגישה",
      "תקציב", "ישיבה", "מסמך",  "הסכם",   "עבודה", "משרד",  "שנה",   "חודש",  "כסף",
      "בנק",   "מנהל",  "ועדה",  "דוח",    "הצעה",  "מחיר",  "לוח",   "שוכר",  "משכיר",
      "הרצל",  "ביטוח", "כתובת", "מכתב",   "תכנית", "חצר",   "שיפוץ", "בעלים", "תאריך"};
  const std::vector<std::string> kEnglish = {
      "invoice", "invoices", "payment", "contract", "contracts", "meeting", "budget",
      "report",  "reports",  "audit",   "minutes",  "lease",     "tenant",  "customer",
      "status",  "approved", "pending", "march",    "quarterly", "figures", "consulting"};
  const std::vector<std::string> kMissing = {"zebra", "קקקק", "xylophone", "ולזזז", "qq"};
  // Sorted: the set's own order may differ between builds.
  std::vector<std::string> stops_ = [] {
    std::vector<std::string> v(stopWords().begin(), stopWords().end());
    std::sort(v.begin(), v.end());
    return v;
  }();
  std::mt19937 rng_;
};

// Letters that FTS5's tokenizer does not take as letters (U+19B0 and
// U+19B1): a word of them alone is an empty phrase, and one inside a word
// makes it a phrase of two tokens.
constexpr const char* kOdd = "\u19b0\u19b1\u19b0\u19b1";

// The documents the equivalence tests search: `n` of the corpus ("doc-0"
// on), and two with the odd letters in a word and alone.
template <typename Put>
void putSample(Put&& put, Corpus& c, int n) {
  for (int i = 0; i < n; ++i) put(c.doc("doc-" + std::to_string(i)));
  const std::string odd = kOdd;
  put({"odd-1", "odd.txt", "note", "", "", "inv" + odd + "oice " + odd + " בית"});
  put({"odd-2", "inv" + odd + "oice.pdf", "note", "invoice", "", "payment"});
}

class EquivalenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small batches, so that the rows lie in many segments, which FTS5
    // merges on the way, and replaced rows leave segments other than their
    // own.
    auto made = Index::New({.puts = 16});
    ASSERT_TRUE(made) << made.error().Text();
    idx = std::move(*made);
  }

  void put(const IndexDoc& d) {
    ASSERT_TRUE(idx->Put(d));
    ref.Put(d);
  }
  void remove(const std::string& id) {
    idx->Remove(id);
    ref.Remove(id);
  }

  // The reference's best rows for the limits of the test (25 and below): a
  // few rows more, or all of them when the rows of the score where `limit`
  // cuts go on beyond those.
  template <typename Fn>
  static std::vector<Hit> head(Fn&& search, const std::vector<Hit>& first, int limit) {
    constexpr std::size_t kAhead = 25 + 8;
    if (first.size() == kAhead &&
        first.back().Score == first[static_cast<std::size_t>(limit - 1)].Score) {
      return search(1 << 30);
    }
    return first;
  }

  // Every query of the set, through Search and SearchAny, at two limits.
  void compareAll(const std::vector<std::string>& queries, const char* phase) {
    int nonEmpty = 0;
    for (const auto& q : queries) {
      auto refAll = [&](int n) { return ref.Search(q, n); };
      auto refAny = [&](int n) { return ref.SearchAny(q, n); };
      auto firstAll = refAll(25 + 8), firstAny = refAny(25 + 8);
      nonEmpty += !firstAll.empty();
      for (int limit : {25, 3}) {
        auto got = idx->Search(q, limit);
        ASSERT_TRUE(got) << q << ": " << got.error().Text();
        expectHead(*got, head(refAll, firstAll, limit), limit,
                   std::string(phase) + " Search(" + q + ")");
        auto gotAny = idx->SearchAny(q, limit);
        ASSERT_TRUE(gotAny) << q << ": " << gotAny.error().Text();
        expectHead(*gotAny, head(refAny, firstAny, limit), limit,
                   std::string(phase) + " SearchAny(" + q + ")");
      }
    }
    // The queries must find something most of the time to mean anything.
    EXPECT_GT(nonEmpty, static_cast<int>(queries.size()) / 2) << phase;
    // Searches commit the open batch, so the index holds every put now.
    EXPECT_EQ(terms(IndexTestAccess::connection(*idx)), terms(ref.connection())) << phase;
  }

  std::unique_ptr<Index> idx;
  Reference ref;
};

TEST_F(EquivalenceTest, SameHitsOrderScoresAndSnippets) {
  Corpus c(20240611);
  constexpr int kDocs = 120;
  auto id = [](int i) { return "doc-" + std::to_string(i); };
  putSample([&](const IndexDoc& d) { put(d); }, c, kDocs);
  const std::string odd = kOdd;

  std::vector<std::string> queries = {"בית",
                                      "והבית",
                                      "לבית",
                                      "שכירות המשכיר",
                                      "the invoice",
                                      "של הבית",
                                      "מה",
                                      "ה",
                                      "invoice for march",
                                      "INVOICE",
                                      "inv",
                                      "2024",
                                      "zebra",
                                      "zebra invoice",
                                      "בית zebra",
                                      "a",
                                      "של את על",
                                      "ביטוח של הדירה",
                                      "the and for",
                                      "הסכם",
                                      "וההסכם",
                                      "משכיר",
                                      "מש",
                                      "budget audit"};
  // The same word twice, and the words of the odd letters.
  for (const std::string& q : {std::string("בית בית"), std::string("invoice Invoice invoices"), odd,
                               odd + " בית", "inv" + odd + "oice", "inv" + odd + "oice payment"}) {
    queries.push_back(q);
  }
  // A query of about a hundred words.
  std::string many;
  for (int i = 0; i < 40; ++i) many += c.query();
  queries.push_back(many);
  for (int i = 0; i < 12; ++i) queries.push_back(c.query());
  compareAll(queries, "after put");

  // Churn: documents replaced (some more than once), removed, put again.
  for (int round = 0; round < 3; ++round) {
    for (int i = round; i < kDocs; i += 2) put(c.doc(id(i)));
    for (int i = round; i < kDocs; i += 7) remove(id(i));
    for (int i = round; i < kDocs; i += 14) put(c.doc(id(i)));
  }
  compareAll(queries, "after churn");

  idx->Clear();
  ref.Clear();
  for (int i = 0; i < kDocs / 4; ++i) put(c.doc(id(i * 3)));
  compareAll({queries.begin(), queries.begin() + 24}, "after clear");
}

// The searches keep what they read of the rows until the rows change: a write
// between two searches of the same queries must be seen by the second, whatever
// the write.
TEST_F(EquivalenceTest, WritesBetweenSearchesAreSeen) {
  Corpus c(20240612);
  auto id = [](int i) { return "doc-" + std::to_string(i); };
  for (int i = 0; i < 40; ++i) put(c.doc(id(i)));
  // Typed prefixes, stop words, Hebrew prefixes, and all words falling back
  // to any word.
  const std::vector<std::string> queries = {"ב",           "in",      "inv",   "ה",
                                            "the invoice", "של הבית", "והבית", "zebra invoice",
                                            "invoice zeb", "לב",      "a",     "budget audit"};
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"first", [] {}},
      {"a new document",
       [&] {
         put({"new-1", "zebra.pdf", "", "zebra invoice", "", "בית הבית"});
       }},
      {"the document replaced",
       [&] {
         put({"new-1", "other.pdf", "", "budget", "", "audit zebra לבית"});
       }},
      {"the document removed", [&] { remove("new-1"); }},
      {"others replaced",
       [&] {
         for (int i = 0; i < 40; i += 3) put(c.doc(id(i)));
       }},
      {"others removed",
       [&] {
         for (int i = 1; i < 40; i += 5) remove(id(i));
       }},
      {"cleared and put again",
       [&] {
         idx->Clear();
         ref.Clear();
         for (int i = 0; i < 20; ++i) put(c.doc(id(i)));
       }},
  };
  for (const auto& step : steps) {
    step.write();
    compareAll(queries, step.name);
    // Once more, from what the first searches kept.
    compareAll(queries, step.name);
  }
}

// An index split into shards answers as one table of the same documents: the
// same hits in the same order, with scores equal to the last bit and the same
// snippets, through puts, replacements, removals across shards and Clear,
// and through the searches that rank rows one by one (the odd letters).
class ShardsTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    auto o = Index::New({.puts = 16}, 1);
    auto m = Index::New({.puts = 16}, GetParam());
    ASSERT_TRUE(o && m);
    one = std::move(*o);
    many = std::move(*m);
    ASSERT_EQ(IndexTestAccess::shards(*many), GetParam());
  }
  void put(const IndexDoc& d) {
    ASSERT_TRUE(one->Put(d));
    ASSERT_TRUE(many->Put(d));
    ref.Put(d);
  }
  void remove(const std::string& id) {
    one->Remove(id);
    many->Remove(id);
    ref.Remove(id);
  }
  // The terms of every shard together, as one table counts them.
  std::vector<std::string> allTerms() {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> sum;
    for (std::size_t s = 0; s < IndexTestAccess::shards(*many); ++s) {
      for (const std::string& t : terms(IndexTestAccess::connection(*many, s))) {
        // "term col doc cnt"
        auto cnt = t.rfind(' ');
        auto doc = t.rfind(' ', cnt - 1);
        auto& [d, c] = sum[t.substr(0, doc)];
        d += std::stoll(t.substr(doc + 1, cnt - doc - 1));
        c += std::stoll(t.substr(cnt + 1));
      }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : sum) {
      out.push_back(k + " " + std::to_string(v.first) + " " + std::to_string(v.second));
    }
    return out;
  }
  void compare(const std::vector<std::string>& queries, const std::string& phase) {
    for (const auto& q : queries) {
      for (int limit : {25, 3, 100}) {
        for (bool any : {false, true}) {
          auto got = any ? many->SearchAny(q, limit) : many->Search(q, limit);
          auto want = any ? one->SearchAny(q, limit) : one->Search(q, limit);
          const std::string what =
              phase + (any ? " SearchAny(" : " Search(") + q + ", " + std::to_string(limit) + ")";
          ASSERT_TRUE(got && want) << what;
          ASSERT_EQ(got->size(), want->size()) << what;
          for (std::size_t k = 0; k < got->size(); ++k) {
            const Hit& g = (*got)[k];
            const Hit& w = (*want)[k];
            EXPECT_EQ(g.DocumentID, w.DocumentID) << what << " at " << k;
            EXPECT_EQ(g.Score, w.Score) << what << " at " << k;
            EXPECT_EQ(g.Snippet, w.Snippet) << what << " at " << k;
            EXPECT_EQ(g.Filename, w.Filename) << what << " at " << k;
            EXPECT_EQ(g.ShortSummary, w.ShortSummary) << what << " at " << k;
          }
        }
      }
    }
    EXPECT_EQ(many->Count(), one->Count()) << phase;
    std::vector<std::string> want = terms(ref.connection());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(allTerms(), want) << phase;
  }
  // The documents each shard holds.
  std::vector<std::int64_t> perShard() {
    std::vector<std::int64_t> n;
    for (std::size_t s = 0; s < IndexTestAccess::shards(*many); ++s) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(IndexTestAccess::connection(*many, s), "SELECT count(*) FROM texts", -1,
                         &st, nullptr);
      n.push_back(sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1);
      sqlite3_finalize(st);
    }
    return n;
  }

  std::unique_ptr<Index> one, many;
  Reference ref;
};

TEST_P(ShardsTest, SameHitsOrderScoresAndSnippetsAsOneTable) {
  Corpus c(20240613);
  constexpr int kDocs = 120;
  auto id = [](int i) { return "doc-" + std::to_string(i); };
  putSample([&](const IndexDoc& d) { put(d); }, c, kDocs);
  const std::string odd = kOdd;
  // Every shard holds documents.
  for (std::int64_t n : perShard()) EXPECT_GT(n, 0);

  // Typed prefixes and stop words, whose rows are many and whose ranks tie,
  // and the odd letters, whose rows are ranked one by one.
  std::vector<std::string> queries = {"ב",
                                      "ה",
                                      "a",
                                      "in",
                                      "inv",
                                      "של הבית",
                                      "והבית",
                                      "מש",
                                      "the and for",
                                      "zebra",
                                      "2024",
                                      odd,
                                      odd + " בית",
                                      "inv" + odd + "oice",
                                      "inv" + odd + "oice payment",
                                      "בית zebra"};
  for (int i = 0; i < 16; ++i) queries.push_back(c.query());
  compare(queries, "after put");
  compare(queries, "again, from what the searches kept");

  // Replaced and removed across the shards, and put again.
  for (int round = 0; round < 3; ++round) {
    for (int i = round; i < kDocs; i += 2) put(c.doc(id(i)));
    for (int i = round; i < kDocs; i += 7) remove(id(i));
    for (int i = round; i < kDocs; i += 14) put(c.doc(id(i)));
    compare({queries.begin(), queries.begin() + 12}, "churn " + std::to_string(round));
  }
  compare(queries, "after churn");

  one->Clear();
  many->Clear();
  ref.Clear();
  EXPECT_EQ(many->Count(), 0);
  for (std::int64_t n : perShard()) EXPECT_EQ(n, 0);
  for (int i = 0; i < kDocs / 4; ++i) put(c.doc(id(i * 3)));
  compare(queries, "after clear");
}

// A put that fails in its shard leaves that shard's previous row and every
// other put, in that shard and the others; the scores are those of an index
// that never saw the failed puts.
TEST_P(ShardsTest, AFailedPutInOneShardKeepsThePreviousRow) {
  auto clean = Index::New({}, 1);
  ASSERT_TRUE(clean);
  auto doc = [](int i, const std::string& body) {
    std::string id = "d" + std::to_string(i);
    return IndexDoc{id, id + ".txt", "", "", "", body};
  };
  for (int i = 0; i < 60; ++i) {
    IndexDoc d = doc(i, "old words" + std::string(i % 5, 'x') + " w" + std::to_string(i));
    ASSERT_TRUE(many->Put(d));
    ASSERT_TRUE((*clean)->Put(d));
  }
  // The last shard refuses long texts; the others take them.
  sqlite3* conn = IndexTestAccess::connection(*many, IndexTestAccess::shards(*many) - 1);
  int limit = sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, 4096);
  const std::string tooLong = "new words " + std::string(5000, 'y');
  int failed = 0, taken = 0;
  for (int i = 0; i < 60; ++i) {
    if (many->Put(doc(i, tooLong))) {
      ++taken;
      ASSERT_TRUE((*clean)->Put(doc(i, tooLong)));
    } else {
      ++failed;
    }
  }
  sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, limit);
  EXPECT_GT(failed, 0);
  if (GetParam() > 1) {
    EXPECT_GT(taken, 0);
  }
  EXPECT_EQ(many->Count(), 60);
  for (const char* q : {"old", "new", "words", "w3", "yyy"}) {
    auto got = many->Search(q, 100);
    auto want = (*clean)->Search(q, 100);
    ASSERT_TRUE(got && want) << q;
    ASSERT_EQ(got->size(), want->size()) << q;
    for (std::size_t k = 0; k < got->size(); ++k) {
      EXPECT_EQ((*got)[k].DocumentID, (*want)[k].DocumentID) << q << " at " << k;
      EXPECT_EQ((*got)[k].Score, (*want)[k].Score) << q << " at " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, ShardsTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace quillo::index
