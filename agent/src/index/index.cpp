// The index's searches: a match expression's best rows by bm25, found from
// the rows of each of its phrases (see TopRows; or ranked one by one when it
// declines), and their snippets. The connection is made here; the writes are
// in writer.cpp.
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "index/db.h"
#include "index/index.h"
#include "index/rank.h"
#include "index/text.h"

namespace quillo::index {

namespace {

// Ranking every match with bm25 and letting SQL sort them all costs more than
// finding the matches, so the best `limit` rows are picked apart (see
// TopRows) and only their snippets are made. This statement reads the rows of
// the phrases that are not cached; it is false of every row.
constexpr const char* kCollect =
    "SELECT 1 FROM docs WHERE docs MATCH ? AND quillo_collect(docs, 0, 8.0, 4.0, 2.0, 1.0, 0.5)";
// A row's fields and the texts of its snippets.
constexpr const char* kFields =
    "SELECT id, filename, summary, details, body FROM docs_text WHERE rid = ?";
// The snippets of the best rows come from a second full-text table over the
// same texts that indexes those rows alone, inside a transaction that is
// rolled back. A snippet depends on nothing but the row's text and where
// the phrases of the expression are in it, so the snippets are those of the
// table "docs", without the cost of the expression there: FTS5 merges the
// terms of every prefix of it again for each statement that matches it.
// Only the two columns of the snippets are indexed, and the expression is
// the phrases joined by OR, in the same order, so that every row with a
// phrase in them is found; a row with none gets no snippet. The rows go in
// one by one, as values, and never leave memory: FTS5 writes out what it
// holds when a statement that wrote it ends in a savepoint (as one inserting
// the rows of a SELECT does), when row ids go down, or past 'hashsize'.
constexpr const char* kCreateSnips =
    "CREATE VIRTUAL TABLE snips USING fts5("
    "id UNINDEXED, filename, summary, details, body, extra,"
    "tokenize = 'unicode61 remove_diacritics 2',"
    "content = 'docs_text', content_rowid = 'rid'"
    ")";
// The best rows of a search hold this much text at most, or go out.
constexpr const char* kSnipsHashSize =
    "INSERT INTO snips (snips, rank) VALUES ('hashsize', 16777216)";
constexpr const char* kSnipAdd = "INSERT INTO snips (rowid, details, body) VALUES (?, ?, ?)";
constexpr const char* kSnipGet =
    "SELECT rowid,\n"
    "snippet(snips, 4, '«', '»', '…', 14),\n"
    "snippet(snips, 3, '«', '»', '…', 14)\n"
    "FROM snips WHERE snips MATCH ?";
// When the filter declines the expression, the rows are ranked one by one
// instead, by a copy of bm25 that knows every row's length (see rank.h): this
// scan reads every matching row in row order, and the fetch makes the snippets
// of the best, reading no other row.
constexpr const char* kScan =
    "SELECT rowid, quillo_bm25(docs, 0, 8.0, 4.0, 2.0, 1.0, 0.5) FROM docs WHERE docs MATCH ?";

// The rows picked by the scan go into the fetch's IN list, unused places
// bound to NULL, which matches no row.
constexpr int kMaxLimit = 100;
std::string fetchStatement() {
  std::string sql =
      "SELECT rowid, id, filename, summary,\n"
      "snippet(docs, 4, '«', '»', '…', 14),\n"
      "snippet(docs, 3, '«', '»', '…', 14)\n"
      "FROM docs WHERE docs MATCH ?1 AND rowid BETWEEN ?2 AND ?3 AND +rowid IN (";
  for (int i = 0; i < kMaxLimit; ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 4);
  return sql + ")";
}

constexpr int kDefaultLimit = 25;

bool marked(const std::string& snippet) { return snippet.find("«") != std::string::npos; }

}  // namespace

Json Hit::ToJSON() const {
  Json j = Json::object();
  j["document_id"] = DocumentID;
  j["filename"] = Filename;
  j["doc_type"] = DocType;
  j["short_summary"] = ShortSummary;
  j["score"] = Score;
  j["snippet"] = Snippet;
  return j;
}

Index::Index(std::unique_ptr<DB> d) : db(std::move(d)) {}
Index::~Index() = default;

sqlite3* Index::connection() {
  MutexLock lock(mu);
  return db->conn.get();
}

Result<std::unique_ptr<Index>> Index::New(BatchLimits limits) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DBHandle conn(raw);  // owns the handle also when opening failed
  if (rc != SQLITE_OK) {
    if (!conn) return Fail("index: out of memory");
    return Fail(Error::Prefix("index: ", dbError(conn.get())));
  }
  // Pages of 16 KiB, set before the first table: a kept text of a few KiB
  // compressed is a little over half a page of 4 KiB, so at that size every
  // row took a page of its own (a fifth of the index's memory was empty
  // space); at 16 KiB they share pages, and FTS5's leaves of 4 KiB go four
  // to a page.
  if (sqlite3_exec(conn.get(), "PRAGMA page_size = 16384", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return Fail(Error::Prefix("index: ", dbError(conn.get())));
  }
  auto d = std::make_unique<DB>();
  d->limits = limits;
  d->conn = std::move(conn);
  sqlite3* c = d->conn.get();
  if (auto r = d->kept.Open(c); !r) return Fail(r.error());
  if (auto r = d->prepareWriter(); !r) return Fail(r.error());
  if (RegisterRank(c, &d->lengths) != SQLITE_OK ||
      RegisterCollect(c, &d->lengths, &d->ranker) != SQLITE_OK ||
      sqlite3_exec(c, kCreateSnips, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(c, kSnipsHashSize, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(Error::Prefix("index: ", dbError(c)));
  }
  const std::string fetch = fetchStatement();
  for (auto [stmt, sql] : {std::pair{&d->collect, kCollect}, std::pair{&d->fields, kFields},
                           std::pair{&d->snipAdd, kSnipAdd}, std::pair{&d->snipGet, kSnipGet},
                           std::pair{&d->scan, kScan}, std::pair{&d->fetch, fetch.c_str()}}) {
    if (auto r = prepare(c, sql, *stmt); !r) return Fail(r.error());
  }
  return std::unique_ptr<Index>(new Index(std::move(d)));
}

// Counting the rows of the table reads every row (95 ms at 20,000 documents,
// and the status pages ask every few seconds); the live rows are known.
std::int64_t Index::Count() {
  MutexLock lock(mu);
  return db->rows;
}

Result<std::vector<Hit>> Index::Search(std::string_view query, int limit) {
  auto hits = search(matchTerms(query, " AND ", false), true, limit);
  if (!hits || !hits->empty() || words(query).size() < 2) return hits;
  return SearchAny(query, limit);
}

Result<std::vector<Hit>> Index::SearchAny(std::string_view query, int limit) {
  return search(matchTerms(query, " OR ", true), false, limit);
}

void Index::Forget() {
  MutexLock lock(mu);
  db->ranker.Forget();
}

namespace {

// A hit from a row of the top or fetch statement: rowid, id, file name,
// summary, body snippet, details snippet.
// A hit's snippet from the body snippet in column `col` and the details
// snippet after it.
std::string snippetOf(sqlite3_stmt* s, int col) {
  std::string body = columnText(s, col);
  if (marked(body)) return body;
  std::string details = columnText(s, col + 1);
  if (marked(details)) return details;
  return {};
}

Hit readHit(sqlite3_stmt* s) {
  Hit h;
  h.DocumentID = columnText(s, 1);
  h.Filename = columnText(s, 2);
  h.ShortSummary = columnText(s, 3);
  h.Snippet = snippetOf(s, 4);
  return h;
}

// The hits of the best rows, best first, with their scores; `byRow` holds
// each row's hit as read.
std::vector<Hit> inRankOrder(const std::vector<TopRows::Ranked>& best,
                             std::unordered_map<sqlite3_int64, Hit>& byRow) {
  std::vector<Hit> hits;
  for (const auto& r : best) {
    auto it = byRow.find(r.rowid);
    if (it == byRow.end()) continue;  // cannot happen under the lock
    it->second.Score = -r.rank;
    hits.push_back(std::move(it->second));
  }
  return hits;
}

}  // namespace

Result<std::vector<Hit>> Index::search(const Match& match, bool all, int limit) {
  std::vector<Hit> hits;
  const std::string& expr = match.expr;
  if (expr.empty()) return hits;
  MutexLock lock(mu);
  (void)db->commitBatch();
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;

  TopRows& best = db->ranker;
  int rc =
      best.Find(match, all, static_cast<std::size_t>(limit), db->generation, db->collect.get());
  if (best.Declined()) return db->rankRows(expr, limit);
  // The expression is parsed and the rows are read in one step: a failure
  // there means the query could not be run.
  if (rc != SQLITE_OK) return Fail(Error::Prefix("index: ", dbError(db->conn.get())));
  return db->hitsOf(match, best.Best());
}

Result<std::vector<Hit>> Index::DB::hitsOf(const Match& match,
                                           const std::vector<TopRows::Ranked>& best) {
  std::vector<Hit> hits;
  if (best.empty()) return hits;
  // Rolls the transaction back when the snippets are read.
  struct RolledBack {
    DB& d;
    ~RolledBack() { (void)d.exec(d.rollback); }
  };
  if (auto r = exec(begin); !r) return Fail(r.error());
  RolledBack undo{*this};
  // The rows go in by row id, as FTS5 keeps them in memory only while row
  // ids ascend; the hits stay in rank order.
  std::vector<std::size_t> byRow(best.size());
  for (std::size_t i = 0; i < best.size(); ++i) byRow[i] = i;
  std::sort(byRow.begin(), byRow.end(),
            [&](std::size_t a, std::size_t b) { return best[a].rowid < best[b].rowid; });
  std::vector<std::optional<Hit>> ranked(best.size());
  std::unordered_map<sqlite3_int64, std::size_t> at;
  for (std::size_t i : byRow) {
    const TopRows::Ranked& r = best[i];
    Use u(fields);
    sqlite3_stmt* s = u.get();
    int rc = sqlite3_bind_int64(s, 1, r.rowid);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) continue;  // cannot happen under the lock
    if (rc != SQLITE_ROW) return Fail(dbError(conn.get()));
    Hit& h = ranked[i].emplace();
    h.DocumentID = columnText(s, 0);
    h.Filename = columnText(s, 1);
    h.ShortSummary = columnText(s, 2);
    h.Score = -r.rank;
    at.emplace(r.rowid, i);
    Use add(snipAdd);
    rc = sqlite3_bind_int64(add.get(), 1, r.rowid);
    for (int col : {3, 4}) {
      if (rc != SQLITE_OK) break;
      rc = sqlite3_bind_value(add.get(), col - 1, sqlite3_column_value(s, col));
    }
    if (rc != SQLITE_OK || sqlite3_step(add.get()) != SQLITE_DONE) {
      return Fail(dbError(conn.get()));
    }
  }
  std::string any;
  for (const auto& term : match.terms) {
    if (!any.empty()) any += " OR ";
    any += quotedTerm(term);
  }
  Use u(snipGet);
  sqlite3_stmt* s = u.get();
  if (bindText(s, 1, any) != SQLITE_OK) return Fail(dbError(conn.get()));
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(dbError(conn.get()));
    auto it = at.find(sqlite3_column_int64(s, 0));
    if (it == at.end()) continue;
    ranked[it->second]->Snippet = snippetOf(s, 1);
  }
  for (auto& h : ranked) {
    if (h) hits.push_back(std::move(*h));
  }
  return hits;
}

// Ranks every matching row as it is read, and makes the snippets of the best.
Result<std::vector<Hit>> Index::DB::rankRows(const std::string& expr, int limit) {
  std::vector<Hit> hits;
  // The best rows so far, the worst of them first.
  using Ranked = TopRows::Ranked;
  std::vector<Ranked> best;
  best.reserve(static_cast<std::size_t>(limit) + 1);
  {
    Use u(scan);
    sqlite3_stmt* s = u.get();
    if (bindText(s, 1, expr) != SQLITE_OK) {
      return Fail(Error::Prefix("index: ", dbError(conn.get())));
    }
    // The match expression is parsed at the first step: an error there means
    // the query could not be run, later ones that reading the rows failed.
    for (bool first = true;; first = false) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        Error e = dbError(conn.get());
        if (first) return Fail(Error::Prefix("index: ", e));
        return Fail(e);
      }
      TopRows::Keep(best, static_cast<std::size_t>(limit),
                    Ranked{sqlite3_column_double(s, 1), sqlite3_column_int64(s, 0)});
    }
  }
  if (best.empty()) return hits;
  std::sort(best.begin(), best.end());

  Use u(fetch);
  sqlite3_stmt* s = u.get();
  std::int64_t lo = best.front().rowid, hi = best.front().rowid;
  int rc = bindText(s, 1, expr);
  for (std::size_t i = 0; i < best.size() && rc == SQLITE_OK; ++i) {
    lo = std::min(lo, best[i].rowid);
    hi = std::max(hi, best[i].rowid);
    rc = sqlite3_bind_int64(s, static_cast<int>(i) + 4, best[i].rowid);
  }
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 2, lo);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, hi);
  if (rc != SQLITE_OK) return Fail(dbError(conn.get()));
  std::unordered_map<sqlite3_int64, Hit> byRow;
  for (;;) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(dbError(conn.get()));
    byRow.emplace(sqlite3_column_int64(s, 0), readHit(s));
  }
  return inRankOrder(best, byRow);
}

}  // namespace quillo::index
