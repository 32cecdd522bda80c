// The in-memory full-text index of the cached documents, ranked with weighted
// BM25 and excerpted with highlighted snippets. It is split into shards, each
// an SQLite FTS5 table on a connection of its own that lives as long as the
// Index; a document goes to the shard of its id's hash, so that shards are
// written and searched side by side. The hits, their order, scores and
// snippets are those one table of every document would give. Nothing is
// written to disk; the agent rebuilds it from the store at every start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"

struct sqlite3;

namespace quillo::index {

struct Match;
class Ranker;
class BodyDictionary;
class DictionaryTrainer;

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
// no lock. Made by Index::Prepare or Index::Pack. `dict` is the dictionary
// the body was packed with (none: alone); a shard takes a body packed with
// a dictionary of its index's current filling only, and packs any other
// again, alone.
struct PreparedDoc {
  IndexDoc doc;
  std::string extra;
  std::string packedBody;
  std::shared_ptr<const BodyDictionary> dict;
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
// them again), so `bytes` bounds that copy too. The limits are the whole
// index's: each of N shards has its own batch of a N-th of them.
struct BatchLimits {
  std::size_t puts = 2048;
  std::size_t bytes = 16 << 20;
};

// Safe for concurrent use. Each shard has a lock of its own, taken inside
// each method for the shard's part of it; a put or a remove holds its
// shard's alone, Clear every shard's in order. A search holds `searchMu_`
// (one search at a time), and each shard's lock while it reads that shard.
// Each shard's queue of later puts has a lock taken after the shard's, and
// the ids' row ids `idsMu_`, taken last. Each shard has a thread of its own,
// its writer, joined when the Index is destroyed.
class Index {
 public:
  // The shards for this machine: half its hardware threads, two to four.
  static unsigned DefaultShards();
  // Opens `shards` databases (at least one) and creates their tables;
  // "index: <reason>" on failure.
  static Result<std::unique_ptr<Index>> New(BatchLimits limits = {}, unsigned shards = 1);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The document made ready for PutPrepared or PutLater; safe on any
  // thread, without the shards' locks (Pack takes the trainer's for a
  // moment). "index: <reason>" when its body does not compress. Prepare
  // packs the body alone, which any index takes; Pack with this index's
  // dictionary once it has one. The dictionary is trained, on a thread of
  // the index's own, from the first bodies Pack is given after Clear (and
  // after New); until then, and when training fails, Pack packs alone.
  static Result<PreparedDoc> Prepare(IndexDoc doc);
  Result<PreparedDoc> Pack(IndexDoc doc);
  // Replaces the document's row; on failure the previous row stays. Puts are
  // committed in batches, which every other operation of the shard commits
  // first (a search: of every shard). Put prepares the document on the
  // caller's thread first, as the caller of PutPrepared has. A document
  // keeps the row id of its id's first put until Clear: of equal ranks the
  // document put first comes first.
  Result<void> Put(const IndexDoc& doc);
  Result<void> PutPrepared(PreparedDoc doc);
  // The puts of a load, which fills the index while it is searched: the
  // document goes to its shard's writer, a thread of the index's own, and
  // the shards are written side by side. PutLater takes the document's row
  // id at once (the order of ids is that of the calls) and returns; the
  // shard's writer puts the documents in the order given, after which a
  // search finds them. A Put or Remove of the same id drops the queued put,
  // which is older. Failures are silent, as a Put's would be to the load.
  // AwaitRoom waits, before a PutLater of this id, while its shard's queue is
  // full; the queues hold a few dozen documents each. Flush waits until every
  // queued put is written. None of them may be called with a lock that a
  // writer needs (none of the index's).
  void AwaitRoom(std::string_view id);
  void PutLater(PreparedDoc doc);
  void Flush();
  // Commits the open batches and gives the pages that merges freed back,
  // after a load; a dictionary's sample that the load did not fill is
  // trained on as it is. Then, on a thread of the index's own, each shard
  // chooses the phrases whose first read costs most and keeps their rows
  // (see KeptPhrases in rank.h), until Clear.
  void Trim() QUILLO_EXCLUDES(keepMu_);
  // Failures of Remove and Clear are silent. Clear drops the queued puts,
  // and the dictionary: the next filling trains one of its own.
  void Remove(std::string_view id);
  void Clear() QUILLO_EXCLUDES(idsMu_);
  // The number of documents put and not removed.
  std::int64_t Count();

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
  void Forget();

 private:
  friend struct IndexTestAccess;  // the unit tests' view of the connections
  struct DB;                      // a shard's connection and its prepared statements
  struct Shard;                   // a shard: its connection, its lock, its queue and writer
  Index(std::vector<std::unique_ptr<Shard>> shards, std::unique_ptr<DictionaryTrainer> trainer);
  Shard& shardOf(std::string_view id) const;
  // The row id of a document id: its own, or with `make` a new one; 0 when
  // it has none.
  std::int64_t rowOf(std::string_view id, bool make) QUILLO_EXCLUDES(idsMu_);
  // A shard's writer: it puts the queued documents until the shard stops.
  void writeQueued(Shard& shard);
  std::int64_t lastRow() QUILLO_EXCLUDES(idsMu_);
  // Runs one match expression (built by matchTerms, never raw user text):
  // with `all` a row must hold every group of it, else any.
  Result<std::vector<Hit>> search(const Match& match, bool all, int limit)
      QUILLO_EXCLUDES(searchMu_);
  // The search of an expression that the filter declines in some shard: every
  // row ranked one by one.
  Result<std::vector<Hit>> rankRows(const Match& match, int limit) QUILLO_REQUIRES(searchMu_);
  // Runs fn(i) for every shard i, side by side, and waits for all; false
  // when one of them threw.
  template <typename Fn>
  bool eachShard(Fn&& fn);
  // For the tests, which use it while no other thread uses the index.
  sqlite3* connection(std::size_t shard = 0);

  // The keeper: after each Trim, the kept phrases of every shard, one shard
  // after another, until it stops.
  void keepPhrases() QUILLO_EXCLUDES(keepMu_);
  // What the keeper keeps: the kept phrases' rows in all shards together,
  // and, for the tests, every prefix of the sample however cheap.
  struct KeepSettings {
    std::size_t bytes = 32 << 20;
    bool every = false;
  };
  // One shard's, its rows kept within `bytes`: false when a newer Trim, a
  // Clear or the index's end ends it.
  bool keepShard(Shard& shard, std::uint64_t filling, std::uint64_t asked,
                 const std::vector<std::string>& phrases, const std::vector<std::size_t>& rows,
                 std::size_t bytes) QUILLO_EXCLUDES(keepMu_);
  // The phrases to keep (and about how many rows each holds), from the
  // shard's first rows. False when ended as above.
  bool choosePhrases(Shard& shard, std::uint64_t filling, std::uint64_t asked,
                     const KeepSettings& settings, std::vector<std::string>& phrases,
                     std::vector<std::size_t>& rows) QUILLO_EXCLUDES(keepMu_);
  bool keepGoesOn(std::uint64_t asked) QUILLO_EXCLUDES(keepMu_);
  // For the tests and the benchmarks: waits until the keeper is done with
  // the last Trim's phrases.
  void awaitKept() QUILLO_EXCLUDES(keepMu_);

  // Made once, never changed: the shards and the trainer have locks.
  const std::unique_ptr<DictionaryTrainer> trainer_;
  const std::vector<std::unique_ptr<Shard>> shards_;
  Mutex searchMu_;
  const std::unique_ptr<Ranker> ranker_ QUILLO_PT_GUARDED_BY(searchMu_);
  // The row id of each document id put since Clear, and the last one given.
  Mutex idsMu_;
  std::unordered_map<std::string, std::int64_t> ids_ QUILLO_GUARDED_BY(idsMu_);
  std::int64_t lastRow_ QUILLO_GUARDED_BY(idsMu_) = 0;
  // The keeper's work: the Trims asked for and done, each with the filling
  // of the index it was asked in.
  Mutex keepMu_;
  CondVar keepWork_;  // a Trim asks, or the index ends
  CondVar keepDone_;  // the keeper is done with a Trim's phrases
  std::uint64_t keepAsked_ QUILLO_GUARDED_BY(keepMu_) = 0;
  std::uint64_t keepFinished_ QUILLO_GUARDED_BY(keepMu_) = 0;
  std::uint64_t keepFilling_ QUILLO_GUARDED_BY(keepMu_) = 0;
  bool keepStop_ QUILLO_GUARDED_BY(keepMu_) = false;
  KeepSettings keepSettings_ QUILLO_GUARDED_BY(keepMu_);
  std::thread keeper_;  // started last, joined first
};

}  // namespace quillo::index
