// The in-memory full-text index of the cached documents: one SQLite FTS5
// table (and the row id of each document) on one connection that lives as
// long as the Index, ranked with weighted BM25 and excerpted with highlighted
// snippets. Nothing is written
// to disk; the agent rebuilds it from the store at every start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"

struct sqlite3;

namespace quillo::index {

struct Match;

// What Put takes. DocType is accepted and not stored: callers give hits their
// type from the cached document list.
struct IndexDoc {
  std::string ID;
  std::string Filename;
  std::string DocType;
  std::string Summary;
  std::string Details;
  std::string Body;
};

// A document made ready to be put: its variants column and its body
// compressed as the index keeps it, a good part of a put's work, which needs
// no lock. Made by Index::Prepare.
struct PreparedDoc {
  IndexDoc doc;
  std::string extra;
  std::string packedBody;
};

// One search result.
struct Hit {
  std::string DocumentID;
  std::string Filename;
  std::string DocType;  // left empty by the index
  std::string ShortSummary;
  double Score = 0;     // the negated BM25 rank: larger is better
  std::string Snippet;  // matched words between "«" and "»", or empty

  // {"document_id","filename","doc_type","short_summary","score","snippet"}.
  Json ToJSON() const;
};

// When the open batch of puts is committed: at this many puts or bytes of
// text, whichever comes first. Each committed batch becomes one segment of the
// full-text index, which merges segments four at a time: the larger the
// segments, the fewer times every term is rewritten on the way to one. The
// batch's puts are also kept in memory until it commits (a failed put makes
// them again), so `bytes` bounds that copy too.
struct BatchLimits {
  std::size_t puts = 2048;
  std::size_t bytes = 16 << 20;
};

// Safe for concurrent use: one lock, `mu`, serialises every database
// operation; it is taken inside each method and held for the whole of it,
// and no other lock is taken under it.
class Index {
 public:
  // Opens the database and creates the table; "index: <reason>" on failure.
  static Result<std::unique_ptr<Index>> New(BatchLimits limits = {});
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The document made ready for PutPrepared; safe on any thread, without
  // the lock. "index: <reason>" when its body does not compress.
  static Result<PreparedDoc> Prepare(IndexDoc doc);
  // Replaces the document's row; on failure the previous row stays. Puts are
  // committed in batches, which every other operation commits first. Put
  // prepares the document on the caller's thread first, as the caller of
  // PutPrepared has.
  Result<void> Put(const IndexDoc& doc) QUILLO_EXCLUDES(mu);
  Result<void> PutPrepared(PreparedDoc doc) QUILLO_EXCLUDES(mu);
  // Failures of Remove and Clear are silent.
  void Remove(std::string_view id) QUILLO_EXCLUDES(mu);
  void Clear() QUILLO_EXCLUDES(mu);
  // The number of documents put and not removed.
  std::int64_t Count() QUILLO_EXCLUDES(mu);

  // All of the query's words must match; when nothing does and the query has
  // two or more words, any of them may (SearchAny). A limit outside 1..100
  // means 25. A query without words gives no hits.
  Result<std::vector<Hit>> Search(std::string_view query, int limit);
  // Any word may match; stop words and words under three characters are left
  // out.
  Result<std::vector<Hit>> SearchAny(std::string_view query, int limit);
  // The searches keep the rows of the phrases they read until the rows
  // change; this drops them, so that the next search reads every phrase
  // again (the benchmark's figures of first queries).
  void Forget() QUILLO_EXCLUDES(mu);

 private:
  friend struct IndexTestAccess;  // the unit tests' view of the connection
  struct DB;                      // the connection and its prepared statements
  explicit Index(std::unique_ptr<DB> db);
  // Runs one match expression (built by matchTerms, never raw user text):
  // with `all` a row must hold every group of it, else any.
  Result<std::vector<Hit>> search(const Match& match, bool all, int limit) QUILLO_EXCLUDES(mu);
  // For the tests, which use it while no other thread uses the index.
  sqlite3* connection() QUILLO_EXCLUDES(mu);

  Mutex mu;
  // The connection, its statements, the open batch and the counters: all of
  // the index's state.
  const std::unique_ptr<DB> db QUILLO_PT_GUARDED_BY(mu);
};

}  // namespace quillo::index
