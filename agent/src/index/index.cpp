// The index's searches: a match expression's best rows by bm25, found from
// the rows of each of its phrases in every shard (see TopRows and Ranker; or
// ranked one by one when a shard declines), and their snippets, each from
// its row's shard. The shards' connections are made here; the writes are in
// writer.cpp.
#include <sqlite3.h>

#include <algorithm>
#include <latch>
#include <optional>
#include <thread>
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
// With several shards, the rows that hold each phrase in every shard make its
// frequency in the index, as bm25 counts them in one table.
constexpr const char* kCount = "SELECT count(*) FROM docs WHERE docs MATCH ?";
// The rows after a row id, in order, as the kept phrases' scan reads them.
constexpr const char* kAfter = "SELECT rid FROM texts WHERE rid > ? ORDER BY rid LIMIT ?";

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

// The phrases' rows that the searches keep, in all shards together.
constexpr std::size_t kCacheBytes = 16 << 20;
// The documents queued for the shards' writers, in all shards together.
constexpr std::size_t kQueueBytes = 16 << 20;

// A search whose shards changed between the reading of the rows and the
// making of the snippets is run again, this many times at most; the last
// one's hits are given as they are.
constexpr int kSearchTries = 3;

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

Index::Index(std::vector<std::unique_ptr<Shard>> shards, std::unique_ptr<DictionaryTrainer> trainer)
    : trainer_(std::move(trainer)),
      shards_(std::move(shards)),
      ranker_(std::make_unique<Ranker>()) {
  for (auto& s : shards_) {
    Shard* shard = s.get();
    shard->thread = std::thread([this, shard] { writeQueued(*shard); });
  }
  keeper_ = std::thread([this] { keepPhrases(); });
}

Index::~Index() {
  {
    MutexLock k(keepMu_);
    keepStop_ = true;
  }
  keepWork_.notify_all();
  keeper_.join();
  for (auto& s : shards_) s->Stop();
}

void Index::Shard::Stop() {
  {
    MutexLock q(qmu);
    stop = true;
  }
  work.notify_all();
  room.notify_all();
  if (thread.joinable()) thread.join();
}

sqlite3* Index::connection(std::size_t shard) {
  Shard& s = *shards_[shard];
  MutexLock lock(s.mu);
  return s.db->conn.get();
}

unsigned Index::DefaultShards() {
  return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
}

Result<void> Index::DB::open() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  conn.reset(raw);  // owns the handle also when opening failed
  if (rc != SQLITE_OK) {
    if (!conn) return Fail("index: out of memory");
    return Fail(Error::Prefix("index: ", dbError(conn.get())));
  }
  sqlite3* c = conn.get();
  // Pages of 16 KiB, set before the first table: a kept text of a few KiB
  // compressed is a little over half a page of 4 KiB, so at that size every
  // row took a page of its own (a fifth of the index's memory was empty
  // space); at 16 KiB they share pages, and FTS5's leaves of 4 KiB go four
  // to a page.
  // Pages freed by FTS5's merges stay the database's (and so memory) until
  // Trim gives them back, which this allows.
  if (sqlite3_exec(c, "PRAGMA page_size = 16384; PRAGMA auto_vacuum = INCREMENTAL", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    return Fail(Error::Prefix("index: ", dbError(c)));
  }
  if (auto r = kept.Open(c); !r) return Fail(r.error());
  if (auto r = prepareWriter(); !r) return Fail(r.error());
  if (RegisterRank(c, &source) != SQLITE_OK || RegisterCollect(c, &lengths, &reader) != SQLITE_OK ||
      sqlite3_exec(c, kCreateSnips, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(c, kSnipsHashSize, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(Error::Prefix("index: ", dbError(c)));
  }
  const std::string fetchSQL = fetchStatement();
  for (auto [stmt, sql] :
       {std::pair{&collect, kCollect}, std::pair{&fields, kFields}, std::pair{&snipAdd, kSnipAdd},
        std::pair{&snipGet, kSnipGet}, std::pair{&scan, kScan}, std::pair{&fetch, fetchSQL.c_str()},
        std::pair{&count, kCount}, std::pair{&after, kAfter}}) {
    if (auto r = prepare(c, sql, *stmt); !r) return Fail(r.error());
  }
  return Ok();
}

Result<std::unique_ptr<Index>> Index::New(BatchLimits limits, unsigned shards) {
  // SQLite's memory statistics take one mutex of the whole process at every
  // allocation and free, so the shards' writers and searches, each on a
  // thread and a connection of its own, took turns at it: at 100,000
  // documents a load took half as long again. Nothing reads the statistics.
  // The setting holds only before SQLite's first use in the process; where
  // SQLite was used before (a test's table of its own) they stay on, which
  // costs only speed.
  static const bool noStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)noStatistics;
  const std::size_t n = std::max(1u, shards);
  // The open batches of all shards together hold what one would.
  BatchLimits each{std::max<std::size_t>(1, limits.puts / n),
                   std::max<std::size_t>(1, limits.bytes / n)};
  auto trainer = std::make_unique<DictionaryTrainer>();
  std::vector<std::unique_ptr<Shard>> made;
  for (std::size_t i = 0; i < n; ++i) {
    auto d = std::make_unique<DB>(each, kCacheBytes / n);
    if (auto r = d->open(); !r) return Fail(r.error());
    d->filling = trainer->Filling();
    made.push_back(std::make_unique<Shard>(std::move(d), kQueueBytes / n));
  }
  return std::unique_ptr<Index>(new Index(std::move(made), std::move(trainer)));
}

Index::Shard& Index::shardOf(std::string_view id) const {
  // FNV-1a: the same shard for an id in every run.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
  return *shards_[h % shards_.size()];
}

std::int64_t Index::rowOf(std::string_view id, bool make) {
  MutexLock lock(idsMu_);
  auto it = ids_.find(std::string(id));
  if (it != ids_.end()) return it->second;
  if (!make) return 0;
  ids_.emplace(std::string(id), ++lastRow_);
  return lastRow_;
}

std::int64_t Index::lastRow() {
  MutexLock lock(idsMu_);
  return lastRow_;
}

// Counting the rows of the table reads every row (95 ms at 20,000 documents,
// and the status pages ask every few seconds); the live rows are known.
std::int64_t Index::Count() {
  std::int64_t n = 0;
  for (auto& shard : shards_) {
    MutexLock lock(shard->mu);
    n += shard->db->rows;
  }
  return n;
}

Result<std::vector<Hit>> Index::Search(std::string_view query, int limit) {
  auto hits = search(matchTerms(query, " AND ", false), true, limit);
  if (!hits || !hits->empty() || words(query).size() < 2) return hits;
  return SearchAny(query, limit);
}

Result<std::vector<Hit>> Index::SearchAny(std::string_view query, int limit) {
  return search(matchTerms(query, " OR ", true), false, limit);
}

void Index::Trim() {
  trainer_->Settle();
  for (auto& shard : shards_) {
    MutexLock lock(shard->mu);
    DB& d = *shard->db;
    (void)d.commitBatch();
    Use u(d.vacuum);
    while (sqlite3_step(u.get()) == SQLITE_ROW) {
    }
  }
  const std::uint64_t filling = trainer_->Filling();
  {
    MutexLock k(keepMu_);
    ++keepAsked_;
    keepFilling_ = filling;
  }
  keepWork_.notify_all();
}

void Index::Forget() {
  for (auto& shard : shards_) {
    MutexLock lock(shard->mu);
    shard->db->reader.Forget();
  }
}

namespace {

// A hit's snippet from the body snippet in column `col` and the details
// snippet after it.
std::string snippetOf(sqlite3_stmt* s, int col) {
  std::string body = columnText(s, col);
  if (marked(body)) return body;
  std::string details = columnText(s, col + 1);
  if (marked(details)) return details;
  return {};
}

// A hit from a row of the fetch statement: rowid, id, file name, summary,
// body snippet, details snippet.
Hit readHit(sqlite3_stmt* s) {
  Hit h;
  h.DocumentID = columnText(s, 1);
  h.Filename = columnText(s, 2);
  h.ShortSummary = columnText(s, 3);
  h.Snippet = snippetOf(s, 4);
  return h;
}

// The hits of the best rows, best first, with their scores; `byRow[s]` holds
// each row of shard s as read.
std::vector<Hit> inRankOrder(const std::vector<Ranked>& best,
                             std::vector<std::unordered_map<sqlite3_int64, Hit>>& byRow) {
  std::vector<Hit> hits;
  for (const auto& r : best) {
    auto& rows = byRow[r.shard];
    auto it = rows.find(r.rowid);
    if (it == rows.end()) continue;  // removed since it was ranked
    it->second.Score = -r.rank;
    hits.push_back(std::move(it->second));
  }
  return hits;
}

// The groups of a match expression's terms, one per term; fewer when the
// expression has another shape.
std::vector<int> groupsOf(const Match& match) {
  std::vector<int> groupOf;
  for (std::size_t g = 0; g < match.groups.size(); ++g)
    groupOf.insert(groupOf.end(), match.groups[g], static_cast<int>(g));
  return groupOf;
}

}  // namespace

// The first shard on the caller's thread, the others on their writers, all
// at once. What fn throws on a writer is caught there: its shard counts as
// failed.
template <typename Fn>
bool Index::eachShard(Fn&& fn) {
  const std::size_t n = shards_.size();
  std::vector<char> failed(n, 0);
  std::latch done(static_cast<std::ptrdiff_t>(n - 1));
  for (std::size_t i = 1; i < n; ++i) {
    auto part = [&, i]() noexcept {
      try {
        fn(i);
      } catch (...) {
        failed[i] = 1;
      }
      done.count_down();
    };
    // A shard that stops (the index is being destroyed) is read here.
    if (!shards_[i]->Post(part)) part();
  }
  try {
    fn(0);
  } catch (...) {
    failed[0] = 1;  // the others still use what this frame holds
  }
  done.wait();
  return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

Result<std::vector<Hit>> Index::search(const Match& match, bool all, int limit) {
  std::vector<Hit> hits;
  if (match.expr.empty()) return hits;
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
  const std::vector<int> groupOf = groupsOf(match);
  MutexLock searching(searchMu_);
  if (groupOf.size() != match.terms.size()) return rankRows(match, limit);

  const std::size_t n = shards_.size();
  for (int attempt = 1;; ++attempt) {
    // Each shard's size and each term's rows there, as of one generation.
    struct Read {
      std::uint64_t generation = 0;
      std::int64_t rows = 0, tokens = 0;
      int rc = SQLITE_OK;
      bool declined = false;
      std::optional<Error> error;
    };
    std::vector<Read> reads(n);
    std::vector<std::vector<std::shared_ptr<const PhraseRows>>> phrases(n);
    std::vector<RowLengths::Snap> lengths(n);
    const std::int64_t maxRow = lastRow();
    const bool read = eachShard([&](std::size_t i) {
      Shard& shard = *shards_[i];
      Read& r = reads[i];
      MutexLock lock(shard.mu);
      DB& d = *shard.db;
      (void)d.commitBatch();
      r.generation = d.generation;
      auto totals = d.totals();
      if (!totals) {
        r.error = totals.error();
        return;
      }
      r.rows = totals->first;
      r.tokens = totals->second;
      r.rc = d.reader.Read(match, d.generation, maxRow, d.collect.get(), phrases[i]);
      r.declined = d.reader.Declined();
      if (!r.declined && r.rc == SQLITE_OK) lengths[i] = d.lengths.Snapshot();
      // The expression is parsed and the rows are read in one step: a
      // failure there means the query could not be run.
      if (!r.declined && r.rc != SQLITE_OK)
        r.error = Error::Prefix("index: ", dbError(d.conn.get()));
    });
    if (!read) return Fail("index: a shard's search failed");
    std::int64_t rows = 0, tokens = 0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (reads[i].declined) return rankRows(match, limit);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (reads[i].error) return Fail(*reads[i].error);
      rows += reads[i].rows;
      tokens += reads[i].tokens;
      for (const auto& p : phrases[i]) any = any || p->Count() > 0;
    }
    if (!any) return hits;
    // Row ids are given from 1 on, one per document id, so they stay near
    // the number of rows, and the ranker's per-row arrays are as long as
    // the largest. Ids replaced by others many times over leave them far
    // beyond; those rows are ranked one by one instead.
    if (maxRow > 2 * rows + 65536) return rankRows(match, limit);
    Ranker& ranker = *ranker_;
    if (!ranker.Rank(phrases, lengths, groupOf, all, match.groups.size(),
                     static_cast<std::size_t>(limit), rows,
                     static_cast<double>(tokens) / static_cast<double>(rows))) {
      return rankRows(match, limit);
    }
    const std::vector<Ranked>& best = ranker.Best();

    // The snippets, each from its row's shard, of a shard as it was read.
    std::vector<std::vector<Ranked>> ofShard(n);
    for (const auto& r : best) ofShard[r.shard].push_back(r);
    std::vector<std::vector<std::optional<Hit>>> got(n);
    std::vector<std::optional<Error>> failed(n);
    std::vector<char> stale(n, 0);
    const bool made = eachShard([&](std::size_t i) {
      if (ofShard[i].empty()) return;
      Shard& shard = *shards_[i];
      MutexLock lock(shard.mu);
      DB& d = *shard.db;
      (void)d.commitBatch();  // the snippets' transaction is of their own
      if (d.generation != reads[i].generation) stale[i] = 1;
      auto h = d.hitsOf(match, ofShard[i]);
      if (!h) {
        failed[i] = h.error();
        return;
      }
      got[i] = std::move(*h);
    });
    if (!made) return Fail("index: a shard's search failed");
    for (const auto& e : failed) {
      if (e) return Fail(*e);
    }
    if (attempt < kSearchTries && std::find(stale.begin(), stale.end(), 1) != stale.end()) {
      continue;
    }
    std::vector<std::size_t> next(n, 0);
    for (const auto& r : best) {
      std::optional<Hit>& h = got[r.shard][next[r.shard]++];
      if (h) hits.push_back(std::move(*h));
    }
    return hits;
  }
}

Result<std::pair<std::int64_t, std::int64_t>> Index::DB::totals() {
  Use u(averages);
  int rc = sqlite3_step(u.get());
  if (rc == SQLITE_DONE) return std::pair<std::int64_t, std::int64_t>{0, 0};
  if (rc != SQLITE_ROW) return Fail(Error::Prefix("index: ", dbError(conn.get())));
  std::int64_t nRow = 0, nToken = 0;
  if (!TableTotals(static_cast<const unsigned char*>(sqlite3_column_blob(u.get(), 0)),
                   sqlite3_column_bytes(u.get(), 0), &nRow, &nToken)) {
    return Fail("index: the table's totals do not parse");
  }
  return std::pair{nRow, nToken};
}

Result<std::int64_t> Index::DB::countRows(const std::string& phrase) {
  Use u(count);
  if (bindText(u.get(), 1, phrase) != SQLITE_OK || sqlite3_step(u.get()) != SQLITE_ROW) {
    return Fail(Error::Prefix("index: ", dbError(conn.get())));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(u.get(), 0));
}

Result<std::vector<std::optional<Hit>>> Index::DB::hitsOf(const Match& match,
                                                          const std::vector<Ranked>& best) {
  std::vector<std::optional<Hit>> ranked(best.size());
  if (best.empty()) return ranked;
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
  std::unordered_map<sqlite3_int64, std::size_t> at;
  for (std::size_t i : byRow) {
    const Ranked& r = best[i];
    Use u(fields);
    sqlite3_stmt* s = u.get();
    int rc = sqlite3_bind_int64(s, 1, r.rowid);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) continue;  // removed since it was ranked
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
  return ranked;
}

// Ranks every matching row as it is read.
Result<std::vector<Ranked>> Index::DB::scanRows(const std::string& expr, int limit) {
  // The best rows so far, the worst of them first.
  std::vector<Ranked> best;
  best.reserve(static_cast<std::size_t>(limit) + 1);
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
    KeepBest(best, static_cast<std::size_t>(limit),
             Ranked{sqlite3_column_double(s, 1), sqlite3_column_int64(s, 0)});
  }
  std::sort(best.begin(), best.end());
  return best;
}

// Reads the snippets of the best rows and no other row.
Result<std::unordered_map<sqlite3_int64, Hit>> Index::DB::fetchRows(
    const std::string& expr, const std::vector<Ranked>& best) {
  std::unordered_map<sqlite3_int64, Hit> byRow;
  if (best.empty()) return byRow;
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
  for (;;) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(dbError(conn.get()));
    byRow.emplace(sqlite3_column_int64(s, 0), readHit(s));
  }
  return byRow;
}

// Every matching row ranked as it is read (by a copy of bm25 that knows
// every row's length, see rank.h), in each shard with the figures of the
// whole index, and the snippets of each shard's best. One table's own
// figures are the index's.
Result<std::vector<Hit>> Index::rankRows(const Match& match, int limit) {
  const std::size_t n = shards_.size();
  const std::string& expr = match.expr;
  IndexFigures figures;
  if (n > 1) {
    std::vector<std::int64_t> hits(match.terms.size(), 0);
    std::int64_t rows = 0, tokens = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Shard& shard = *shards_[i];
      MutexLock lock(shard.mu);
      DB& d = *shard.db;
      (void)d.commitBatch();
      auto totals = d.totals();
      if (!totals) return Fail(totals.error());
      rows += totals->first;
      tokens += totals->second;
      for (std::size_t t = 0; t < match.terms.size(); ++t) {
        // A phrase without tokens is in no row: it adds nothing to a score.
        if (d.reader.Tokens(match.terms[t]) < 1) continue;
        auto c = d.countRows(quotedTerm(match.terms[t]));
        if (!c) return Fail(c.error());
        hits[t] += *c;
      }
    }
    figures.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
    for (std::int64_t h : hits) figures.idf.push_back(InverseFrequency(rows, h));
  }
  std::vector<Ranked> best;
  std::vector<std::unordered_map<sqlite3_int64, Hit>> byRow(n);
  for (std::size_t i = 0; i < n; ++i) {
    Shard& shard = *shards_[i];
    MutexLock lock(shard.mu);
    DB& d = *shard.db;
    (void)d.commitBatch();
    if (n > 1) d.source.figures = &figures;
    auto ranked = d.scanRows(expr, limit);
    d.source.figures = nullptr;
    if (!ranked) return Fail(ranked.error());
    auto rows = d.fetchRows(expr, *ranked);
    if (!rows) return Fail(rows.error());
    byRow[i] = std::move(*rows);
    for (Ranked r : *ranked) {
      r.shard = i;
      KeepBest(best, static_cast<std::size_t>(limit), r);
    }
  }
  std::sort(best.begin(), best.end());
  return inRankOrder(best, byRow);
}

}  // namespace quillo::index
