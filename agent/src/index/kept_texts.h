// The texts of the indexed rows, kept beside the full-text table: the table
// indexes them and does not keep them. They are kept in the table "texts",
// the body compressed (which halves the memory of the index), and FTS5 reads
// them, for the snippets and the row's fields, through the view "docs_text".
// A row leaves the full-text table by a 'delete' given the values it went in
// with, which are made again from here.
#pragma once

#include <sqlite3.h>
#include <zstd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "index/index.h"
#include "index/sqlite_util.h"

namespace quillo::index {

// A body compressed as it is kept, on any thread (each has its own context).
// The fastest level: it compresses text about as well as the slower ones.
Result<std::string> PackBody(std::string_view text);

// Gives the bodies back. Not safe for concurrent use: its owner's lock covers
// it, as it covers the connection.
class Unpacker {
 public:
  Unpacker() : d_(ZSTD_createDCtx()) {}
  bool ok() const { return d_ != nullptr; }

  // Into a buffer of sqlite3_malloc64's, which the caller frees; nullptr when
  // the blob is not a whole frame made by PackBody.
  char* unpack(const void* blob, std::size_t n, std::size_t* size);

 private:
  struct FreeD {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  std::unique_ptr<ZSTD_DCtx, FreeD> d_;
};

// The table "texts", the view "docs_text" (id, filename, summary, details,
// body, and NULL for the variants column, which nothing reads) and the SQL
// function quillo_unpack(body) it uses. Every method runs inside its caller's
// transaction. It must outlive every statement of the connection that reads
// the view.
class KeptTexts {
 public:
  // Creates the table, the view and the function on `db`; "index: <reason>"
  // on failure. `db` outlives it.
  Result<void> Open(sqlite3* db);

  // Keeps the document's texts, its body as PackBody packed it, under row
  // id `rid`, where none are kept.
  Result<void> Keep(sqlite3_int64 rid, const IndexDoc& doc, std::string_view packedBody);
  // The texts kept under `rid` (DocType empty), or none.
  Result<std::optional<IndexDoc>> Get(sqlite3_int64 rid);
  Result<void> Drop(sqlite3_int64 rid);
  Result<void> Clear();

 private:
  Result<void> run(const Stmt& s, sqlite3_int64 rid);

  sqlite3* db_ = nullptr;
  Unpacker unpacker_;  // before the statements, which may use it until finalised
  Stmt get_, keep_, drop_, clear_;
};

}  // namespace quillo::index
