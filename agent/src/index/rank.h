// The ranking of the index's searches: FTS5's bm25 to the last bit, with the
// length of every row kept in memory instead of looked up in the table for
// each matching row.
#pragma once

#include <sqlite3.h>

#include <cstddef>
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

// The best rows of a match expression by bm25, found by reading each phrase
// of the expression once on its own: the rows that hold the phrase, its
// weighted count in each and so its inverse document frequency, all in one
// pass. bm25 itself reads every phrase once for its frequency and then again
// row by row with the whole expression, which costs about twice as much.
//
// The expression must be a conjunction (all) or disjunction (any) of groups
// of phrases, each group the disjunction of its phrases, as matchTerms makes
// it. The filter "quillo_top(docs, weights...)", the same arguments as bm25,
// finds the rows at the first row it sees and is then true of those rows
// alone, so a statement "... WHERE docs MATCH ? AND quillo_top(...)" gives
// them (in row order) and makes its snippets for them only.
class TopRows {
 public:
  struct Ranked {
    double rank;  // bm25's value: lower is better
    std::int64_t rowid;
    // Of equal ranks the earlier row comes first.
    bool operator<(const Ranked& o) const {
      return rank != o.rank ? rank < o.rank : rowid < o.rowid;
    }
  };
  // Keeps r in `best`, a heap of at most `limit` rows with the worst on top,
  // if it is among the best `limit` seen so far.
  static void Keep(std::vector<Ranked>& best, std::size_t limit, const Ranked& r);

  // Before each statement: the terms of each group of the expression, whether
  // every group must match, and the number of rows wanted.
  void Start(const std::vector<int>& groups, bool all, std::size_t limit);
  // After the statement: the rows, best first, once the filter has run.
  const std::vector<Ranked>& Best() const { return best_; }
  // Whether the filter gave up because the expression FTS5 parsed does not
  // have the shape given (a word that the tokenizer does not take as a
  // token makes an empty phrase): the statement then fails, and the rows
  // must be ranked one by one.
  bool Declined() const { return declined_; }

 private:
  struct Row {
    std::int64_t rowid;
    double freq;    // weighted count of the phrase in the row
    double tokens;  // the row's length
  };
  // One phrase's rows, read through the phrase's own query.
  static int collect(const Fts5ExtensionApi* api, Fts5Context* fts, void* self);
  int find(const Fts5ExtensionApi* api, Fts5Context* fts, int nVal, sqlite3_value** apVal);
  // The function FTS5 calls for each row.
  static void filter(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
                     sqlite3_value** apVal);
  bool isBest(std::int64_t rowid) const;

  const RowLengths* lengths_ = nullptr;
  std::vector<int> groupOf_;  // phrase -> group
  std::size_t groups_ = 0;
  bool all_ = true;
  std::size_t limit_ = 0;
  bool found_ = false, declined_ = false;
  std::vector<double> weights_;
  std::vector<Row> rows_;
  // Per row id, reset lazily by stamp: the score so far, the number of
  // groups that hold the row, and the last of them.
  std::vector<double> score_;
  std::vector<std::uint32_t> stamp_, lastGroup_, held_;
  std::uint32_t epoch_ = 0;
  std::vector<std::int64_t> touched_;
  std::vector<Ranked> best_;
  std::vector<std::int64_t> bestRows_;  // sorted
  friend int RegisterTop(sqlite3* db, const RowLengths* lengths, TopRows* top);
};

// Registers the filter "quillo_top" of `top` (see TopRows). `lengths` and
// `top` must outlive the connection's statements.
int RegisterTop(sqlite3* db, const RowLengths* lengths, TopRows* top);

// The sum of the column sizes in an FTS5 docsize record (a run of varints).
std::int32_t SumDocsize(const unsigned char* p, int n);

}  // namespace quillo::index
