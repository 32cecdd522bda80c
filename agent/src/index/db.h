// The index's connection, its statements and its counters, shared by the
// batch writer (writer.cpp) and the search (index.cpp). Reached only through
// an Index, under its lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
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

// The connection and its statements; the statements and the kept texts are
// declared after the connection, so they are finalised before it closes.
struct Index::DB {
  DBHandle conn;
  KeptTexts kept;  // before the statements, which may read its view until finalised
  // The writer's statements (prepared by prepareWriter) and the search's.
  Stmt begin, commit, rollback, addID, rowID, del, insert, drop, clearIDs, optimize, docsize;
  Stmt collect, fields, snipAdd, snipGet, scan, fetch;
  RowLengths lengths;
  // The phrases' rows that the searches keep, 16 MiB at most.
  TopRows ranker{16 << 20};
  // Counts the changes of the rows: every write that changed them moves it
  // on, and what the searches keep of the rows is valid for one value.
  std::uint64_t generation = 0;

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
    std::vector<PreparedDoc> puts;
    std::size_t bytes = 0;
    std::int64_t rows = 0, stale = 0;
    std::vector<std::pair<std::int64_t, std::int32_t>> lengths;  // row id, length before
  } batch;

  Result<void> prepareWriter();

  void changed(std::int64_t added, std::int64_t replaced);
  // Runs a statement that returns no rows.
  Result<void> exec(const Stmt& s);

  // Replaces the document's row inside the open transaction.
  Result<void> write(const PreparedDoc& p);
  // Runs the insert, or the 'delete' command, of the row with these values.
  Result<void> writeRow(const Stmt& stmt, sqlite3_int64 rid, const IndexDoc& doc,
                        const std::string& extra);
  // Takes the row out of the index and its texts out of "texts", inside the
  // open transaction; false when there was no row.
  Result<bool> unindex(sqlite3_int64 rid);
  Result<void> put(PreparedDoc p);
  // Begins a batch.
  Result<void> openBatch();
  // Commits the open batch, if any; after a failed commit its puts are made
  // again.
  Result<void> commitBatch();
  // Rolls the open batch back and gives its puts.
  std::vector<PreparedDoc> undoBatch();
  // Makes the puts again, in a transaction committed at once.
  Result<void> redoPuts(const std::vector<PreparedDoc>& puts);
  // The hits of the best rows, best first, with their snippets.
  Result<std::vector<Hit>> hitsOf(const Match& match, const std::vector<TopRows::Ranked>& best);
  // The search of an expression that the filter declines.
  Result<std::vector<Hit>> rankRows(const std::string& expr, int limit);
};

}  // namespace quillo::index
