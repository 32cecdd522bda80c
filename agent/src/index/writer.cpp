// The index's writes: each document's row and kept texts, put in batches
// that are undone and done again as a whole when one of them fails.
#include "index/db.h"
#include "index/text.h"

namespace quillo::index {

namespace {

// The table indexes the texts and does not keep them (see kept_texts.h).
constexpr const char* kCreate =
    "CREATE VIRTUAL TABLE docs USING fts5("
    "id UNINDEXED, filename, summary, details, body, extra,"
    "tokenize = 'unicode61 remove_diacritics 2',"
    "content = 'docs_text', content_rowid = 'rid'"
    ")";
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
constexpr const char* kDocsize = "SELECT sz FROM docs_docsize WHERE id = ?";

}  // namespace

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

std::string variantsOf(const IndexDoc& doc) {
  return variants(doc.Filename + " " + doc.Summary + " " + doc.Details + " " + doc.Body);
}

Result<void> Index::DB::prepareWriter() {
  sqlite3* c = conn.get();
  if (sqlite3_exec(c, kCreateIDs, nullptr, nullptr, nullptr) != SQLITE_OK ||
      !createDocs(c, limits)) {
    return Fail(Error::Prefix("index: ", dbError(c)));
  }
  struct {
    Stmt* stmt;
    const char* sql;
  } const statements[] = {
      {&begin, "BEGIN"},      {&commit, "COMMIT"},    {&rollback, "ROLLBACK"}, {&addID, kAddID},
      {&rowID, kRowID},       {&del, kDelete},        {&insert, kInsert},      {&drop, kDrop},
      {&clearIDs, kClearIDs}, {&optimize, kOptimize}, {&docsize, kDocsize},
  };
  for (const auto& s : statements) {
    if (auto r = prepare(c, s.sql, *s.stmt); !r) return r;
  }
  return Ok();
}

void Index::DB::changed(std::int64_t added, std::int64_t replaced) {
  ++generation;
  rows += added;
  stale += replaced;
  if (stale > 0 && stale >= rows) {
    (void)exec(optimize);
    stale = 0;
  }
}

Result<void> Index::DB::exec(const Stmt& s) {
  Use u(s);
  if (sqlite3_step(u.get()) != SQLITE_DONE) return Fail(dbError(conn.get()));
  return Ok();
}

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

Result<void> Index::DB::write(const PreparedDoc& p) {
  const IndexDoc& doc = p.doc;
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
  if (auto r = kept.Keep(rid, doc, p.packedBody); !r) return r;
  if (auto r = writeRow(insert, rid, doc, p.extra); !r) return r;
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
  auto old = kept.Get(rid);
  if (!old) return Fail(old.error());
  if (!*old) return false;
  // The values the row went in with, to the byte: others would leave its
  // terms behind or take away those of other rows.
  const std::string extra = variantsOf(**old);
  if (auto r = writeRow(del, rid, **old, extra); !r) return Fail(r.error());
  if (auto r = kept.Drop(rid); !r) return Fail(r.error());
  return true;
}

Result<void> Index::DB::put(PreparedDoc p) {
  if (!batch.open) {
    if (auto r = openBatch(); !r) return r;
  }
  if (auto r = write(p); !r) {
    // The earlier puts of the batch go in again without this one, so it
    // leaves the previous row of its id, as if it had never run.
    (void)redoPuts(undoBatch());
    return r;
  }
  const IndexDoc& doc = p.doc;
  batch.bytes += doc.Filename.size() + doc.Summary.size() + doc.Details.size() + doc.Body.size();
  batch.puts.push_back(std::move(p));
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

std::vector<PreparedDoc> Index::DB::undoBatch() {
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
Result<void> Index::DB::redoPuts(const std::vector<PreparedDoc>& puts) {
  if (puts.empty()) return Ok();
  if (auto r = openBatch(); !r) return r;
  for (const auto& p : puts) {
    if (auto r = write(p); !r) {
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

Result<PreparedDoc> Index::Prepare(IndexDoc doc) {
  PreparedDoc p;
  p.extra = variantsOf(doc);
  auto packed = PackBody(doc.Body);
  if (!packed) return Fail(packed.error());
  p.packedBody = std::move(*packed);
  p.doc = std::move(doc);
  return p;
}

Result<void> Index::Put(const IndexDoc& doc) {
  auto p = Prepare(doc);
  if (!p) return Fail(p.error());
  return PutPrepared(std::move(*p));
}

Result<void> Index::PutPrepared(PreparedDoc doc) {
  MutexLock lock(mu);
  return db->put(std::move(doc));
}

// Remove, Clear and searches first commit the puts before them, so only puts
// are ever undone and a search never reads an open transaction.
void Index::Remove(std::string_view id) {
  MutexLock lock(mu);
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
  MutexLock lock(mu);
  (void)db->commitBatch();
  ++db->generation;
  // One transaction, so the row ids are handed out again only once no row
  // holds them.
  if (!db->exec(db->begin)) return;
  if (db->exec(db->drop) && createDocs(db->conn.get(), db->limits) && db->kept.Clear() &&
      db->exec(db->clearIDs) && db->exec(db->commit)) {
    db->rows = 0;
    db->stale = 0;
    db->lengths.Clear();
    return;
  }
  (void)db->exec(db->rollback);
}

}  // namespace quillo::index
