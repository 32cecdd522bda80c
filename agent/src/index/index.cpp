#include "index/index.h"

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <unordered_map>

#include "index/rank.h"
#include "index/text.h"

namespace quillo::index {

namespace {

// The table indexes the texts and does not keep them: they are kept in
// "texts", the body compressed (which halves the memory of the index), and
// FTS5 reads them, for the snippets and the row's fields, through the view
// "docs_text". The view leaves the variants column out: nothing reads it, and
// a row leaves the index by a 'delete' given the values it went in with
// (made again from the kept texts), never by FTS5 reading the view.
constexpr const char* kCreate =
    "CREATE VIRTUAL TABLE docs USING fts5("
    "id UNINDEXED, filename, summary, details, body, extra,"
    "tokenize = 'unicode61 remove_diacritics 2',"
    "content = 'docs_text', content_rowid = 'rid'"
    ")";
constexpr const char* kCreateTexts =
    "CREATE TABLE texts (rid INTEGER PRIMARY KEY, id TEXT NOT NULL, filename TEXT NOT NULL, "
    "summary TEXT NOT NULL, details TEXT NOT NULL, body BLOB NOT NULL)";
constexpr const char* kCreateView =
    "CREATE VIEW docs_text AS SELECT rid, id, filename, summary, details, "
    "quillo_unpack(body) AS body, NULL AS extra FROM texts";
constexpr const char* kOldText =
    "SELECT id, filename, summary, details, body FROM texts WHERE rid = ?";
constexpr const char* kPutText =
    "INSERT INTO texts (rid, id, filename, summary, details, body) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kDeleteText = "DELETE FROM texts WHERE rid = ?";
constexpr const char* kClearTexts = "DELETE FROM texts";
// The id column is UNINDEXED, so finding a row by it would scan every row of
// the table (tens of milliseconds per Put at 20,000 documents). Each id gets a
// fixed row id instead, kept until Clear, and rows are found by that.
constexpr const char* kCreateIDs =
    "CREATE TABLE ids (rid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE)";
constexpr const char* kAddID = "INSERT OR IGNORE INTO ids (id) VALUES (?)";
constexpr const char* kRowID = "SELECT rid FROM ids WHERE id = ?";
constexpr const char* kDelete =
    "INSERT INTO docs (docs, rowid, id, filename, summary, details, body, extra) "
    "VALUES ('delete', ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsert =
    "INSERT INTO docs (rowid, id, filename, summary, details, body, extra) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// Deleting every row of an FTS5 table re-tokenizes every row (20 s for 20,000
// documents); dropping and creating it again empties it at once.
constexpr const char* kDrop = "DROP TABLE docs";
constexpr const char* kClearIDs = "DELETE FROM ids";
// A replaced or removed row leaves its old terms in the index until a merge
// reaches the oldest segment, which automatic merging rarely does; without
// this the index grew to four times its live size after ten rounds of
// replacing every row, and queries slowed with it.
constexpr const char* kOptimize = "INSERT INTO docs (docs) VALUES ('optimize')";
// Ranking every match with bm25 and letting SQL sort them all costs more than
// finding the matches, so the best `limit` rows are picked apart and only
// their snippets are made. The best rows are found by the filter quillo_top
// (see rank.h) at the first matching row, and then this statement gives those
// rows alone, with their snippets; the rows past the last of them are never
// read.
constexpr const char* kTop =
    "SELECT rowid, id, filename, summary,\n"
    "snippet(docs, 4, '«', '»', '…', 14),\n"
    "snippet(docs, 3, '«', '»', '…', 14)\n"
    "FROM docs WHERE docs MATCH ? AND quillo_top(docs, 0, 8.0, 4.0, 2.0, 1.0, 0.5)";
// When the filter declines the expression, the rows are ranked one by one
// instead, by a copy of bm25 that knows every row's length (see rank.h): this
// scan reads every matching row in row order, and the fetch makes the snippets
// of the best, reading no other row.
constexpr const char* kScan =
    "SELECT rowid, quillo_bm25(docs, 0, 8.0, 4.0, 2.0, 1.0, 0.5) FROM docs WHERE docs MATCH ?";
constexpr const char* kDocsize = "SELECT sz FROM docs_docsize WHERE id = ?";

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

struct CloseDB {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DBHandle = std::unique_ptr<sqlite3, CloseDB>;

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

Error dbError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// Resets a prepared statement and drops its bindings when a use of it ends,
// so the next use starts clean and no bound text outlives its owner.
class Use {
 public:
  explicit Use(const Stmt& s) : s_(s.get()) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// Binds a text without copying it: the text must outlive the Use.
int bindText(sqlite3_stmt* s, int i, std::string_view text) {
  return sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string columnText(sqlite3_stmt* s, int i) {
  const unsigned char* p = sqlite3_column_text(s, i);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// Compresses the bodies for "texts" and gives them back. Used under the
// index's lock only, as its contexts are.
class Packer {
 public:
  Packer() : c_(ZSTD_createCCtx()), d_(ZSTD_createDCtx()) {}
  bool ok() const { return c_ && d_; }

  // The fastest level: it compresses text about as well as the slower ones.
  Result<std::string> pack(std::string_view text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    std::size_t n =
        ZSTD_compressCCtx(c_.get(), out.data(), out.size(), text.data(), text.size(), 1);
    if (ZSTD_isError(n)) return Fail(std::string("index: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
  }

  // Into a buffer of sqlite3_malloc64's, which the caller frees; nullptr when
  // the blob is not a whole frame made by pack.
  char* unpack(const void* blob, std::size_t n, std::size_t* size) {
    unsigned long long want = ZSTD_getFrameContentSize(blob, n);
    if (want == ZSTD_CONTENTSIZE_ERROR || want == ZSTD_CONTENTSIZE_UNKNOWN || want > kMaxText) {
      return nullptr;
    }
    auto* out = static_cast<char*>(sqlite3_malloc64(want + 1));
    if (out == nullptr) return nullptr;
    std::size_t got = ZSTD_decompressDCtx(d_.get(), out, want + 1, blob, n);
    if (ZSTD_isError(got) || got != want) {
      sqlite3_free(out);
      return nullptr;
    }
    *size = got;
    return out;
  }

 private:
  // No text the index is given comes near this; a frame that says more is
  // not one of its own.
  static constexpr unsigned long long kMaxText = 1ull << 30;
  struct FreeC {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  struct FreeD {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  std::unique_ptr<ZSTD_CCtx, FreeC> c_;
  std::unique_ptr<ZSTD_DCtx, FreeD> d_;
};

// The SQL function quillo_unpack(body) of the view.
void unpackFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* p = static_cast<Packer*>(sqlite3_user_data(ctx));
  const void* blob = sqlite3_value_blob(argv[0]);
  auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  std::size_t size = 0;
  char* text = blob ? p->unpack(blob, n, &size) : nullptr;
  if (text == nullptr) {
    sqlite3_result_error(ctx, "a kept text does not unpack", -1);
    return;
  }
  sqlite3_result_text64(ctx, text, size, sqlite3_free, SQLITE_UTF8);
}

// Creates "docs" (at start, and again after Clear drops it) with its setting:
// FTS5 writes its pending terms out as a segment whenever they pass
// 'hashsize' bytes (1 MiB unless set); set above what a full batch holds, each
// batch is one segment, written at its commit. The CREATE is compiled each
// time: it cannot be prepared while the table exists.
bool createDocs(sqlite3* db, const BatchLimits& limits) {
  const std::string hashSize =
      "INSERT INTO docs (docs, rank) VALUES ('hashsize', " + std::to_string(2 * limits.bytes) + ")";
  return sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, hashSize.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool marked(const std::string& snippet) { return snippet.find("«") != std::string::npos; }

// The extra column: the variants of the words of every text column.
std::string variantsOf(const IndexDoc& doc) {
  return variants(doc.Filename + " " + doc.Summary + " " + doc.Details + " " + doc.Body);
}

}  // namespace

// The connection and its statements; the statements are declared after the
// connection, so they are finalised before it closes.
struct Index::DB {
  DBHandle conn;
  Packer packer;  // before the statements, which may use it until finalised
  Stmt begin, commit, rollback, addID, rowID, del, insert, drop, clearIDs, optimize, docsize,
      oldText, putText, deleteText, clearTexts, top, scan, fetch;
  RowLengths lengths;
  TopRows ranker;

  // Live rows, and rows replaced or removed since the index was last
  // compacted: compacting once the stale rows match the live ones keeps the
  // index under twice its live size at a cost of one rewrite per that many
  // changes.
  std::int64_t rows = 0;
  std::int64_t stale = 0;

  // Puts are committed in batches. Each commit writes the new rows' terms
  // out as a segment of their own, and a segment per document (then merged
  // again and again) cost more than tokenizing the document itself. The open
  // batch keeps what it needs to be undone and done again: the puts
  // themselves, the counters and the row lengths from before it.
  BatchLimits limits;
  struct Batch {
    bool open = false;
    std::vector<IndexDoc> puts;
    std::size_t bytes = 0;
    std::int64_t rows = 0, stale = 0;
    std::vector<std::pair<std::int64_t, std::int32_t>> lengths;  // row id, length before
  } batch;

  void changed(std::int64_t added, std::int64_t replaced) {
    rows += added;
    stale += replaced;
    if (stale > 0 && stale >= rows) {
      (void)exec(optimize);
      stale = 0;
    }
  }

  // Runs a statement that returns no rows.
  Result<void> exec(const Stmt& s) {
    Use u(s);
    if (sqlite3_step(u.get()) != SQLITE_DONE) return Fail(dbError(conn.get()));
    return Ok();
  }

  Result<void> write(const IndexDoc& doc, const std::string& extra);
  // Runs the insert, or the 'delete' command, of the row with these values.
  Result<void> writeRow(const Stmt& stmt, sqlite3_int64 rid, const IndexDoc& doc,
                        const std::string& extra);
  // Takes the row out of the index and its texts out of "texts", inside the
  // open transaction; false when there was no row.
  Result<bool> unindex(sqlite3_int64 rid);
  Result<void> put(const IndexDoc& doc, const std::string& extra);
  // Begins a batch.
  Result<void> openBatch();
  // Commits the open batch, if any; after a failed commit its puts are made
  // again.
  Result<void> commitBatch();
  // Rolls the open batch back and gives its puts.
  std::vector<IndexDoc> undoBatch();
  // Makes the puts again, in a transaction committed at once.
  Result<void> redoPuts(const std::vector<IndexDoc>& puts);
  // The search of an expression that the filter declines.
  Result<std::vector<Hit>> rankRows(const std::string& expr, int limit);
};

Result<void> Index::DB::writeRow(const Stmt& stmt, sqlite3_int64 rid, const IndexDoc& doc,
                                 const std::string& extra) {
  Use u(stmt);
  int rc = sqlite3_bind_int64(u.get(), 1, rid);
  const std::string* texts[] = {&doc.ID,      &doc.Filename, &doc.Summary,
                                &doc.Details, &doc.Body,     &extra};
  for (int i = 0; i < 6 && rc == SQLITE_OK; ++i) rc = bindText(u.get(), i + 2, *texts[i]);
  if (rc != SQLITE_OK || sqlite3_step(u.get()) != SQLITE_DONE) return Fail(dbError(conn.get()));
  return Ok();
}

// Replaces the document's row inside the open transaction.
Result<void> Index::DB::write(const IndexDoc& doc, const std::string& extra) {
  // A text that cannot be bound (too big) must fail the Put, not go in empty.
  {
    Use u(addID);
    if (bindText(u.get(), 1, doc.ID) != SQLITE_OK || sqlite3_step(u.get()) != SQLITE_DONE) {
      return Fail(dbError(conn.get()));
    }
  }
  sqlite3_int64 rid = 0;
  {
    Use u(rowID);
    if (bindText(u.get(), 1, doc.ID) != SQLITE_OK || sqlite3_step(u.get()) != SQLITE_ROW) {
      return Fail(dbError(conn.get()));
    }
    rid = sqlite3_column_int64(u.get(), 0);
  }
  auto replaced = unindex(rid);
  if (!replaced) return Fail(replaced.error());
  auto body = packer.pack(doc.Body);
  if (!body) return Fail(body.error());
  {
    Use u(putText);
    int rc = sqlite3_bind_int64(u.get(), 1, rid);
    const std::string* texts[] = {&doc.ID, &doc.Filename, &doc.Summary, &doc.Details};
    for (int i = 0; i < 4 && rc == SQLITE_OK; ++i) rc = bindText(u.get(), i + 2, *texts[i]);
    if (rc == SQLITE_OK) {
      rc = sqlite3_bind_blob64(u.get(), 6, body->data(), body->size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK || sqlite3_step(u.get()) != SQLITE_DONE) {
      return Fail(dbError(conn.get()));
    }
  }
  if (auto r = writeRow(insert, rid, doc, extra); !r) return r;
  std::int32_t tokens = -1;  // unknown: the ranking looks it up itself
  {
    Use u(docsize);
    if (sqlite3_bind_int64(u.get(), 1, rid) == SQLITE_OK && sqlite3_step(u.get()) == SQLITE_ROW) {
      tokens = SumDocsize(static_cast<const unsigned char*>(sqlite3_column_blob(u.get(), 0)),
                          sqlite3_column_bytes(u.get(), 0));
    }
  }
  batch.lengths.emplace_back(rid, lengths.Get(rid));
  lengths.Set(rid, tokens);
  changed(*replaced ? 0 : 1, *replaced ? 1 : 0);
  return Ok();
}

Result<bool> Index::DB::unindex(sqlite3_int64 rid) {
  IndexDoc old;
  {
    Use u(oldText);
    if (sqlite3_bind_int64(u.get(), 1, rid) != SQLITE_OK) return Fail(dbError(conn.get()));
    int rc = sqlite3_step(u.get());
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return Fail(dbError(conn.get()));
    sqlite3_stmt* s = u.get();
    old.ID = columnText(s, 0);
    old.Filename = columnText(s, 1);
    old.Summary = columnText(s, 2);
    old.Details = columnText(s, 3);
    std::size_t size = 0;
    std::unique_ptr<char, decltype(&sqlite3_free)> body(
        packer.unpack(sqlite3_column_blob(s, 4),
                      static_cast<std::size_t>(sqlite3_column_bytes(s, 4)), &size),
        sqlite3_free);
    if (!body) return Fail("index: a kept text does not unpack");
    old.Body.assign(body.get(), size);
  }
  // The values the row went in with, to the byte: others would leave its
  // terms behind or take away those of other rows.
  const std::string extra = variantsOf(old);
  if (auto r = writeRow(del, rid, old, extra); !r) return Fail(r.error());
  Use u(deleteText);
  if (sqlite3_bind_int64(u.get(), 1, rid) != SQLITE_OK || sqlite3_step(u.get()) != SQLITE_DONE) {
    return Fail(dbError(conn.get()));
  }
  return true;
}

Result<void> Index::DB::put(const IndexDoc& doc, const std::string& extra) {
  if (!batch.open) {
    if (auto r = openBatch(); !r) return r;
  }
  if (auto r = write(doc, extra); !r) {
    // The earlier puts of the batch go in again without this one, so it
    // leaves the previous row of its id, as if it had never run.
    (void)redoPuts(undoBatch());
    return r;
  }
  batch.puts.push_back(doc);
  batch.bytes += doc.Filename.size() + doc.Summary.size() + doc.Details.size() + doc.Body.size();
  if (batch.puts.size() >= limits.puts || batch.bytes >= limits.bytes) return commitBatch();
  return Ok();
}

Result<void> Index::DB::openBatch() {
  if (auto r = exec(begin); !r) return r;
  batch.open = true;
  batch.rows = rows;
  batch.stale = stale;
  return Ok();
}

Result<void> Index::DB::commitBatch() {
  if (!batch.open) return Ok();
  if (exec(commit)) {
    batch = Batch{};
    return Ok();
  }
  // A commit that fails leaves the transaction open.
  return redoPuts(undoBatch());
}

std::vector<IndexDoc> Index::DB::undoBatch() {
  Batch undone = std::move(batch);
  batch = Batch{};
  (void)exec(rollback);
  rows = undone.rows;
  stale = undone.stale;
  for (auto it = undone.lengths.rbegin(); it != undone.lengths.rend(); ++it) {
    lengths.Set(it->first, it->second);
  }
  return std::move(undone.puts);
}

// Only a database that cannot do again what it has just done (out of memory)
// fails here, and then these puts are lost.
Result<void> Index::DB::redoPuts(const std::vector<IndexDoc>& puts) {
  if (puts.empty()) return Ok();
  if (auto r = openBatch(); !r) return r;
  for (const auto& doc : puts) {
    if (auto r = write(doc, variantsOf(doc)); !r) {
      (void)undoBatch();
      return r;
    }
  }
  if (exec(commit)) {
    batch = Batch{};
    return Ok();
  }
  Result<void> failed = Fail(dbError(conn.get()));
  (void)undoBatch();
  return failed;
}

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

sqlite3* Index::connection() { return db->conn.get(); }

Result<std::unique_ptr<Index>> Index::New(BatchLimits limits) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DBHandle conn(raw);  // owns the handle also when opening failed
  if (rc != SQLITE_OK) {
    if (!conn) return Fail("index: out of memory");
    return Fail(Error::Prefix("index: ", dbError(conn.get())));
  }
  auto d = std::make_unique<DB>();
  if (!d->packer.ok()) return Fail("index: out of memory");
  if (sqlite3_create_function(conn.get(), "quillo_unpack", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                              &d->packer, unpackFunction, nullptr, nullptr) != SQLITE_OK) {
    return Fail(Error::Prefix("index: ", dbError(conn.get())));
  }
  d->limits = limits;
  for (const char* sql : {kCreateTexts, kCreateView, kCreateIDs}) {
    if (sqlite3_exec(conn.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(Error::Prefix("index: ", dbError(conn.get())));
    }
  }
  if (!createDocs(conn.get(), limits)) return Fail(Error::Prefix("index: ", dbError(conn.get())));
  d->conn = std::move(conn);
  if (RegisterRank(d->conn.get(), &d->lengths) != SQLITE_OK ||
      RegisterTop(d->conn.get(), &d->lengths, &d->ranker) != SQLITE_OK) {
    return Fail(Error::Prefix("index: ", dbError(d->conn.get())));
  }
  const std::string fetch = fetchStatement();
  struct {
    Stmt* stmt;
    const char* sql;
  } const statements[] = {
      {&d->begin, "BEGIN"},
      {&d->commit, "COMMIT"},
      {&d->rollback, "ROLLBACK"},
      {&d->addID, kAddID},
      {&d->rowID, kRowID},
      {&d->del, kDelete},
      {&d->insert, kInsert},
      {&d->drop, kDrop},
      {&d->oldText, kOldText},
      {&d->putText, kPutText},
      {&d->deleteText, kDeleteText},
      {&d->clearTexts, kClearTexts},
      {&d->clearIDs, kClearIDs},
      {&d->optimize, kOptimize},
      {&d->docsize, kDocsize},
      {&d->top, kTop},
      {&d->scan, kScan},
      {&d->fetch, fetch.c_str()},
  };
  for (const auto& s : statements) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(d->conn.get(), s.sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
      return Fail(Error::Prefix("index: ", dbError(d->conn.get())));
    }
    s.stmt->reset(st);
  }
  return std::unique_ptr<Index>(new Index(std::move(d)));
}

Result<void> Index::Put(const IndexDoc& doc) {
  std::string extra = variantsOf(doc);
  std::lock_guard lock(mu);
  return db->put(doc, extra);
}

// Remove, Clear and searches first commit the puts before them, so only puts
// are ever undone and a search never reads an open transaction.
void Index::Remove(std::string_view id) {
  std::lock_guard lock(mu);
  (void)db->commitBatch();
  sqlite3_int64 rid = 0;
  {
    Use u(db->rowID);
    if (bindText(u.get(), 1, id) != SQLITE_OK || sqlite3_step(u.get()) != SQLITE_ROW) return;
    rid = sqlite3_column_int64(u.get(), 0);
  }
  // The row and its texts go together or not at all.
  if (!db->exec(db->begin)) return;
  auto removed = db->unindex(rid);
  if (!removed || !db->exec(db->commit)) {
    (void)db->exec(db->rollback);
    return;
  }
  if (*removed) db->changed(-1, 1);
}

void Index::Clear() {
  std::lock_guard lock(mu);
  (void)db->commitBatch();
  // One transaction, so the row ids are handed out again only once no row
  // holds them.
  if (!db->exec(db->begin)) return;
  if (db->exec(db->drop) && createDocs(db->conn.get(), db->limits) && db->exec(db->clearTexts) &&
      db->exec(db->clearIDs) && db->exec(db->commit)) {
    db->rows = 0;
    db->stale = 0;
    db->lengths.Clear();
    return;
  }
  (void)db->exec(db->rollback);
}

// Counting the rows of the table reads every row (95 ms at 20,000 documents,
// and the status pages ask every few seconds); the live rows are known.
std::int64_t Index::Count() {
  std::lock_guard lock(mu);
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

namespace {

// A hit from a row of the top or fetch statement: rowid, id, file name,
// summary, body snippet, details snippet.
Hit readHit(sqlite3_stmt* s) {
  Hit h;
  h.DocumentID = columnText(s, 1);
  h.Filename = columnText(s, 2);
  h.ShortSummary = columnText(s, 3);
  std::string body = columnText(s, 4);
  std::string details = columnText(s, 5);
  if (marked(body)) {
    h.Snippet = std::move(body);
  } else if (marked(details)) {
    h.Snippet = std::move(details);
  }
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
  std::lock_guard lock(mu);
  (void)db->commitBatch();
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;

  TopRows& best = db->ranker;
  best.Start(match.groups, all, static_cast<std::size_t>(limit));
  {
    Use u(db->top);
    sqlite3_stmt* s = u.get();
    if (bindText(s, 1, expr) != SQLITE_OK) {
      return Fail(Error::Prefix("index: ", dbError(db->conn.get())));
    }
    std::unordered_map<sqlite3_int64, Hit> byRow;
    for (bool first = true;; first = false) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        if (best.Declined()) break;
        // The expression is parsed and the rows are found at the first
        // step: an error there means the query could not be run.
        Error e = dbError(db->conn.get());
        if (first) return Fail(Error::Prefix("index: ", e));
        return Fail(e);
      }
      byRow.emplace(sqlite3_column_int64(s, 0), readHit(s));
      if (byRow.size() == best.Best().size()) break;
    }
    if (!best.Declined()) return inRankOrder(best.Best(), byRow);
  }
  return db->rankRows(expr, limit);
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
