// A shard of the index: its connection, its statements and its counters,
// shared by the batch writer (writer.cpp) and the search (index.cpp).
// Reached only through an Index, under the shard's lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/index.h"
#include "index/kept_texts.h"
#include "index/rank.h"
#include "index/sqlite_util.h"

namespace quillo::index {

// Creates the full-text table "docs" (at start, and again after Clear drops
// it) with the setting that makes each batch one segment.
bool createDocs(sqlite3* db, const BatchLimits& limits);

// The variants column of a document: the variants of the words of every text
// column.
std::string variantsOf(const IndexDoc& doc);

// The document's indexed texts, with its variants column `extra`.
inline RowTexts rowTexts(const IndexDoc& doc, const std::string& extra) {
  return {&doc.Filename, &doc.Summary, &doc.Details, &doc.Body, &extra};
}

// A row as the kept phrases' scan reads it: its texts (the variants made
// apart) and its length.
struct ScannedRow {
  std::int64_t rid = 0;
  IndexDoc doc;
  std::string extra;
  std::int32_t tokens = -1;
};

// One shard's connection and its statements; the statements and the kept
// texts are declared after the connection, so they are finalised before it
// closes. Row ids are given by the Index, one per document id across every
// shard.
struct Index::DB {
  DBHandle conn;
  KeptTexts kept;  // before the statements, which may read its view until finalised
  // The writer's statements (prepared by prepareWriter) and the search's.
  Stmt begin, commit, rollback, del, insert, drop, optimize, docsize, averages, vacuum;
  Stmt collect, fields, snipAdd, snipGet, scan, fetch, count, after;
  RowLengths lengths;
  // What quillo_bm25 reads; `figures` is set while a search of several
  // shards ranks the rows one by one.
  IndexFigures figures;
  RankSource source{&lengths, nullptr};
  // The phrases' rows that the searches keep, and the kept phrases, which
  // every write keeps current.
  TopRows reader;
  // Counts the changes of the rows: every write that changed them moves it
  // on, and what the searches keep of the rows is valid for one value.
  std::uint64_t generation = 0;
  // The filling of the index the rows are of (see DictionaryTrainer): the
  // bodies of its rows are packed alone or with its dictionary, the one the
  // kept texts use, taken from the first put that brings it.
  std::uint64_t filling = 0;

  // Live rows, and rows replaced or removed since the shard was last
  // compacted: compacting once the stale rows match the live ones keeps the
  // index under twice its live size at a cost of one rewrite per that many
  // changes.
  std::int64_t rows = 0;
  std::int64_t stale = 0;

  // Puts are committed in batches. Each commit writes the new rows' terms
  // out as a segment of their own, and a segment per document (then merged
  // again and again) cost more than tokenizing the document itself. The open
  // batch keeps what it needs to be undone and done again: the puts
  // themselves (with their row ids), the counters and the row lengths from
  // before it.
  BatchLimits limits;
  struct Put {
    sqlite3_int64 rid = 0;
    PreparedDoc doc;
  };
  struct Batch {
    bool open = false;
    std::vector<Put> puts;
    std::size_t bytes = 0;
    std::int64_t rows = 0, stale = 0;
    std::vector<std::pair<std::int64_t, std::int32_t>> lengths;  // row id, length before
  } batch;

  DB(BatchLimits l, std::size_t cacheBytes) : reader(cacheBytes), limits(l) {}

  // Opens the connection, creates the tables and prepares the statements.
  Result<void> open();
  Result<void> prepareWriter();

  void changed(std::int64_t added, std::int64_t replaced);
  // Runs a statement that returns no rows.
  Result<void> exec(const Stmt& s);

  // Replaces the document's row inside the open transaction.
  Result<void> write(sqlite3_int64 rid, const PreparedDoc& p);
  // Runs the insert, or the 'delete' command, of the row with these values.
  Result<void> writeRow(const Stmt& stmt, sqlite3_int64 rid, const IndexDoc& doc,
                        const std::string& extra);
  // Takes the row out of the index and its texts out of "texts", inside the
  // open transaction; false when there was no row.
  Result<bool> unindex(sqlite3_int64 rid);
  Result<void> put(sqlite3_int64 rid, PreparedDoc p);
  // Makes the put's body one this shard unpacks: packed alone, or with the
  // dictionary of the shard's filling; any other is packed again alone.
  Result<void> settle(PreparedDoc& p);
  // Takes the row out, committing the open batch first.
  void remove(sqlite3_int64 rid);
  // Empties the shard for filling `next` of the index; false (and nothing
  // changes) on failure.
  bool clear(std::uint64_t next);
  // Begins a batch.
  Result<void> openBatch();
  // Commits the open batch, if any; after a failed commit its puts are made
  // again.
  Result<void> commitBatch();
  // Rolls the open batch back and gives its puts.
  std::vector<Put> undoBatch();
  // Makes the puts again, in a transaction committed at once.
  Result<void> redoPuts(const std::vector<Put>& puts);

  // The rows after row id `from`, at most `n`, in order, committing the open
  // batch first; `tok` is opened on this connection if it is not. False when
  // they cannot be read.
  bool rowsAfter(Tokenizer& tok, std::int64_t from, std::size_t n, std::vector<ScannedRow>& out);
  // The number of rows and their total length in tokens, as bm25 sees them.
  Result<std::pair<std::int64_t, std::int64_t>> totals();
  // The number of rows that hold the phrase (a quoted term) alone.
  Result<std::int64_t> countRows(const std::string& phrase);
  // The hits of these rows of the shard, in their order (none for a row no
  // longer there), with their snippets.
  Result<std::vector<std::optional<Hit>>> hitsOf(const Match& match,
                                                 const std::vector<Ranked>& best);
  // The best `limit` rows of an expression that the filter declines, ranked
  // one by one (with `figures` when set).
  Result<std::vector<Ranked>> scanRows(const std::string& expr, int limit);
  // The hits of those rows, with their snippets, by row id.
  Result<std::unordered_map<sqlite3_int64, Hit>> fetchRows(const std::string& expr,
                                                           const std::vector<Ranked>& best);
};

// A shard: its connection, its lock, the later puts queued for it and its
// writer, which puts them.
struct Index::Shard {
  Mutex mu QUILLO_ACQUIRED_BEFORE(qmu);
  const std::unique_ptr<DB> db QUILLO_PT_GUARDED_BY(mu);

  // The later puts, oldest first, with their row ids.
  struct Queued {
    sqlite3_int64 rid = 0;
    std::size_t bytes = 0;
    PreparedDoc doc;
  };
  Mutex qmu;
  CondVar work;  // a put is queued, or the shard stops
  CondVar room;  // the queue shrank, or a run of writes ended
  std::deque<Queued> queue QUILLO_GUARDED_BY(qmu);
  std::size_t queuedBytes QUILLO_GUARDED_BY(qmu) = 0;
  const std::size_t queueBytes;
  bool writing QUILLO_GUARDED_BY(qmu) = false;  // puts taken from the queue and not yet written
  bool stop QUILLO_GUARDED_BY(qmu) = false;
  // A search's part in this shard, which the writer runs before its next
  // run of puts; one at a time (searches take turns).
  std::function<void()> job QUILLO_GUARDED_BY(qmu);
  std::thread thread;  // the writer, started by the Index and joined by Stop

  Shard(std::unique_ptr<DB> d, std::size_t maxQueued) : db(std::move(d)), queueBytes(maxQueued) {}
  // Whether another put may be queued: the first always may.
  bool roomAhead() const QUILLO_REQUIRES(qmu);
  // Drops the queued puts of the document: a newer write replaces them.
  void dropQueued(std::string_view id) QUILLO_REQUIRES(mu) QUILLO_EXCLUDES(qmu);
  // Gives the writer a search's part to run; false once the shard stops.
  bool Post(std::function<void()> fn) QUILLO_EXCLUDES(qmu);
  // Stops the writer after its run of puts, and joins it.
  void Stop() QUILLO_EXCLUDES(qmu);
};

}  // namespace quillo::index
