// The index's writes: each document's row and kept texts, put in its
// shard's batches, which are undone and done again as a whole when one of
// them fails.
#include <cstdint>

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
constexpr const char* kDelete =
    "INSERT INTO docs (docs, rowid, id, filename, summary, details, body, extra) "
    "VALUES ('delete', ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsert =
    "INSERT INTO docs (rowid, id, filename, summary, details, body, extra) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// Deleting every row of an FTS5 table re-tokenizes every row (20 s for 20,000
// documents); dropping and creating it again empties it at once.
constexpr const char* kDrop = "DROP TABLE docs";
// A replaced or removed row leaves its old terms in the index until a merge
// reaches the oldest segment, which automatic merging rarely does; without
// this the index grew to four times its live size after ten rounds of
// replacing every row, and queries slowed with it.
constexpr const char* kOptimize = "INSERT INTO docs (docs) VALUES ('optimize')";
constexpr const char* kDocsize = "SELECT sz FROM docs_docsize WHERE id = ?";
// Gives the free pages back (the database shrinks by them).
constexpr const char* kVacuum = "PRAGMA incremental_vacuum";
// The table's number of rows and column totals as of the last commit.
constexpr const char* kAverages = "SELECT block FROM docs_data WHERE id = 1";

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
  if (!createDocs(c, limits)) return Fail(Error::Prefix("index: ", dbError(c)));
  struct {
    Stmt* stmt;
    const char* sql;
  } const statements[] = {
      {&begin, "BEGIN"},      {&commit, "COMMIT"}, {&rollback, "ROLLBACK"}, {&del, kDelete},
      {&insert, kInsert},     {&drop, kDrop},      {&optimize, kOptimize},  {&docsize, kDocsize},
      {&averages, kAverages}, {&vacuum, kVacuum},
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

Result<void> Index::DB::write(sqlite3_int64 rid, const PreparedDoc& p) {
  const IndexDoc& doc = p.doc;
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
  reader.KeepRow(rid, rowTexts(doc, p.extra), tokens, *replaced);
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

Result<void> Index::DB::settle(PreparedDoc& p) {
  if (!p.dict || p.dict == kept.dictionary()) return Ok();
  if (!kept.dictionary() && p.dict->filling() == filling) {
    kept.use(p.dict);
    return Ok();
  }
  // Packed for a filling that Clear ended: its dictionary is gone with it.
  auto packed = PackBody(p.doc.Body);
  if (!packed) return Fail(packed.error());
  p.packedBody = std::move(*packed);
  p.dict.reset();
  return Ok();
}

Result<void> Index::DB::put(sqlite3_int64 rid, PreparedDoc p) {
  if (auto r = settle(p); !r) return r;
  if (!batch.open) {
    if (auto r = openBatch(); !r) return r;
  }
  // A text that cannot be bound (too big) must fail the Put, not go in empty.
  if (auto r = write(rid, p); !r) {
    // The earlier puts of the batch go in again without this one, so it
    // leaves the previous row of its id, as if it had never run.
    (void)redoPuts(undoBatch());
    return r;
  }
  const IndexDoc& doc = p.doc;
  batch.bytes += doc.Filename.size() + doc.Summary.size() + doc.Details.size() + doc.Body.size();
  batch.puts.push_back(Put{rid, std::move(p)});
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

std::vector<Index::DB::Put> Index::DB::undoBatch() {
  Batch undone = std::move(batch);
  batch = Batch{};
  (void)exec(rollback);
  rows = undone.rows;
  stale = undone.stale;
  // The kept phrases hold the rows as the batch wrote them; they go until
  // the next load's end.
  reader.Kept().Clear();
  for (auto it = undone.lengths.rbegin(); it != undone.lengths.rend(); ++it) {
    lengths.Set(it->first, it->second);
  }
  return std::move(undone.puts);
}

// Only a database that cannot do again what it has just done (out of memory)
// fails here, and then these puts are lost.
Result<void> Index::DB::redoPuts(const std::vector<Put>& puts) {
  if (puts.empty()) return Ok();
  if (auto r = openBatch(); !r) return r;
  for (const auto& p : puts) {
    if (auto r = write(p.rid, p.doc); !r) {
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

namespace {

// The document with its variants and its body packed with `dict` (none:
// alone).
Result<PreparedDoc> prepared(IndexDoc doc, std::shared_ptr<const BodyDictionary> dict) {
  PreparedDoc p;
  p.extra = variantsOf(doc);
  auto packed = PackBody(doc.Body, dict.get());
  if (!packed) return Fail(packed.error());
  p.packedBody = std::move(*packed);
  p.doc = std::move(doc);
  p.dict = std::move(dict);
  return p;
}

}  // namespace

Result<PreparedDoc> Index::Prepare(IndexDoc doc) { return prepared(std::move(doc), nullptr); }

Result<PreparedDoc> Index::Pack(IndexDoc doc) {
  auto dict = trainer_->Offer(doc.Body);
  return prepared(std::move(doc), std::move(dict));
}

Result<void> Index::Put(const IndexDoc& doc) {
  auto p = Pack(doc);
  if (!p) return Fail(p.error());
  return PutPrepared(std::move(*p));
}

Result<void> Index::PutPrepared(PreparedDoc doc) {
  Shard& shard = shardOf(doc.doc.ID);
  MutexLock lock(shard.mu);
  shard.dropQueued(doc.doc.ID);
  // The row id is given under the shard's lock, so that Clear, which holds
  // every shard's, never sees it given and not yet written.
  const std::int64_t rid = rowOf(doc.doc.ID, true);
  return shard.db->put(rid, std::move(doc));
}

void Index::Shard::dropQueued(std::string_view id) {
  {
    MutexLock q(qmu);
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->doc.doc.ID != id) {
        ++it;
        continue;
      }
      queuedBytes -= it->bytes;
      it = queue.erase(it);
    }
  }
  room.notify_all();
}

namespace {

// A shard's queue takes this many puts, or its share of the bytes, past the
// first.
constexpr std::size_t kQueuePuts = 64;
// A writer puts this many documents at most in one hold of the shard's
// lock, which a search waits for.
constexpr std::size_t kWriteRun = 8;

std::size_t bytesOf(const PreparedDoc& p) {
  const IndexDoc& d = p.doc;
  return d.ID.size() + d.Filename.size() + d.Summary.size() + d.Details.size() + d.Body.size() +
         p.extra.size() + p.packedBody.size();
}

}  // namespace

bool Index::Shard::roomAhead() const {
  return queue.empty() || (queue.size() < kQueuePuts && queuedBytes < queueBytes);
}

void Index::AwaitRoom(std::string_view id) {
  Shard& shard = shardOf(id);
  MutexLock q(shard.qmu);
  while (!shard.stop && !shard.roomAhead()) shard.room.wait(q);
}

void Index::PutLater(PreparedDoc doc) {
  Shard& shard = shardOf(doc.doc.ID);
  {
    MutexLock q(shard.qmu);
    if (shard.stop) return;
    // Under the queue's lock, so that Clear, which empties the queue, never
    // misses a put whose row id it has given again.
    const std::int64_t rid = rowOf(doc.doc.ID, true);
    const std::size_t bytes = bytesOf(doc);
    shard.queuedBytes += bytes;
    shard.queue.push_back(Shard::Queued{rid, bytes, std::move(doc)});
  }
  shard.work.notify_one();
}

void Index::Flush() {
  for (auto& s : shards_) {
    Shard& shard = *s;
    MutexLock q(shard.qmu);
    while (!shard.stop && (!shard.queue.empty() || shard.writing)) shard.room.wait(q);
  }
}

bool Index::Shard::Post(std::function<void()> fn) {
  {
    MutexLock q(qmu);
    if (stop) return false;
    job = std::move(fn);
  }
  work.notify_all();
  return true;
}

void Index::writeQueued(Shard& shard) {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock q(shard.qmu);
      while (!shard.stop && !shard.job && shard.queue.empty()) shard.work.wait(q);
      if (shard.stop) return;
      job = std::move(shard.job);
      shard.job = nullptr;
    }
    // A search waits for its part: it goes before the puts.
    if (job) {
      job();
      continue;
    }
    {
      // The shard's lock first, then the queue's: a Put that holds the
      // shard's lock drops what it replaces from the queue before the writer
      // can take it.
      MutexLock lock(shard.mu);
      std::vector<Shard::Queued> run;
      {
        MutexLock q(shard.qmu);
        while (!shard.queue.empty() && run.size() < kWriteRun) {
          shard.queuedBytes -= shard.queue.front().bytes;
          run.push_back(std::move(shard.queue.front()));
          shard.queue.pop_front();
        }
        shard.writing = !run.empty();
      }
      for (auto& p : run) (void)shard.db->put(p.rid, std::move(p.doc));
      MutexLock q(shard.qmu);
      shard.writing = false;
    }
    shard.room.notify_all();
  }
}

// Remove, Clear and searches first commit the puts before them, so only puts
// are ever undone and a search never reads an open transaction.
void Index::Remove(std::string_view id) {
  Shard& shard = shardOf(id);
  MutexLock lock(shard.mu);
  shard.dropQueued(id);
  const std::int64_t rid = rowOf(id, false);
  if (rid == 0) {
    (void)shard.db->commitBatch();
    return;
  }
  shard.db->remove(rid);
}

void Index::DB::remove(sqlite3_int64 rid) {
  (void)commitBatch();
  // The row and its texts go together or not at all.
  if (!exec(begin)) return;
  auto removed = unindex(rid);
  if (!removed || !exec(commit)) {
    (void)exec(rollback);
    return;
  }
  if (*removed) {
    reader.DropRow(rid);
    changed(-1, 1);
  }
}

bool Index::DB::clear(std::uint64_t next) {
  (void)commitBatch();
  ++generation;
  reader.Kept().Clear();  // until the next load's end
  if (!exec(begin)) return false;
  if (exec(drop) && createDocs(conn.get(), limits) && kept.Clear() && exec(commit)) {
    rows = 0;
    stale = 0;
    lengths.Clear();
    // No row is left that the dictionary packed. A shard that could not be
    // emptied keeps it for its rows, and packs the new filling's bodies
    // alone.
    filling = next;
    kept.use(nullptr);
    return true;
  }
  (void)exec(rollback);
  return false;
}

// Every shard's locks at once, taken in order: Clear hands the row ids out
// again from the first, so no put may be between two shards' clearing.
// Beyond what the analysis can follow (locks per shard).
void Index::Clear() QUILLO_NO_THREAD_SAFETY_ANALYSIS {
  // The queues' locks too, until the row ids are handed out again: a
  // PutLater takes a row id and queues its put under its queue's lock.
  for (auto& shard : shards_) shard->mu.lock();
  for (auto& shard : shards_) {
    shard->qmu.lock();
    shard->queue.clear();
    shard->queuedBytes = 0;
  }
  // The dictionary goes with the texts it was trained on; a training under
  // way is discarded.
  const std::uint64_t next = trainer_->Reset();
  bool cleared = true;
  for (auto& shard : shards_) cleared = shard->db->clear(next) && cleared;
  // Row ids are given again only once no row holds them; a shard that could
  // not be emptied keeps its rows, and the ids theirs.
  if (cleared) {
    MutexLock lock(idsMu_);
    ids_.clear();
    lastRow_ = 0;
  }
  for (auto it = shards_.rbegin(); it != shards_.rend(); ++it) {
    (*it)->qmu.unlock();
    (*it)->room.notify_all();
    (*it)->mu.unlock();
  }
}

}  // namespace quillo::index
