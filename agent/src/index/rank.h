// The ranking of the index's searches: FTS5's bm25 to the last bit, with the
// length of every row kept in memory instead of looked up in the table for
// each matching row.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

namespace quillo::index {

// Token counts of the rows by row id; a row not known here (-1) is looked up
// as bm25 looks it up.
class RowLengths {
 public:
  void Set(std::int64_t rowid, std::int32_t tokens);
  std::int32_t Get(std::int64_t rowid) const;
  void Clear() { tokens_.clear(); }

 private:
  std::vector<std::int32_t> tokens_;
};

// Registers the rank function "quillo_bm25" on the connection: the same
// arguments and the same value as FTS5's bm25. `lengths` must outlive the
// connection's statements.
int RegisterRank(sqlite3* db, const RowLengths* lengths);

// The sum of the column sizes in an FTS5 docsize record (a run of varints).
std::int32_t SumDocsize(const unsigned char* p, int n);

}  // namespace quillo::index
