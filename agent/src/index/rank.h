// The ranking of the index's searches: FTS5's bm25 to the last bit, with the
// length of every row kept in memory instead of looked up in the table for
// each matching row.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/text.h"

namespace quillo::index {

// Token counts of the rows by row id, in blocks of rows; a row not known here
// (-1) is looked up as bm25 looks it up. A search ranks outside the shard's
// lock on the counts as they were when it read the rows (`Snapshot`, which
// shares the blocks): the first change of a block after a snapshot copies
// that block, so a snapshot never changes.
class RowLengths {
 public:
  static constexpr std::size_t kBlock = 4096;  // rows a block
  using Block = std::array<std::int32_t, kBlock>;
  class Snap {
   public:
    std::int32_t Get(std::int64_t rowid) const;

   private:
    friend class RowLengths;
    std::vector<std::shared_ptr<const Block>> blocks_;
  };
  void Set(std::int64_t rowid, std::int32_t tokens);
  std::int32_t Get(std::int64_t rowid) const;
  void Clear();
  Snap Snapshot();

 private:
  std::vector<std::shared_ptr<Block>> blocks_;
  std::vector<char> shared_;  // per block: a snapshot may hold it
};

// The figures of bm25 that come from the whole index rather than one
// table, when the index is split into shards: the number of rows, the
// average row length and each phrase's inverse document frequency, in the
// order of the expression's phrases.
struct IndexFigures {
  double avgdl = 0;
  std::vector<double> idf;
};

// What "quillo_bm25" reads: the rows' lengths and, while a search of several
// shards sets them, the index's figures in place of the table's own.
struct RankSource {
  const RowLengths* lengths = nullptr;
  const IndexFigures* figures = nullptr;
};

// Registers the rank function "quillo_bm25" on the connection: the same
// arguments and the same value as FTS5's bm25 (of the whole index, with
// `source->figures`). `source` must outlive the connection's statements.
int RegisterRank(sqlite3* db, const RankSource* source);

// A table's number of rows and its total length in tokens, as FTS5's
// xRowCount and xColumnTotalSize(-1) give them, from its averages record
// (row 1 of "<table>_data", as of the last commit); false when the record
// does not parse.
bool TableTotals(const unsigned char* p, int n, std::int64_t* rows, std::int64_t* tokens);

// A phrase's inverse document frequency from the number of rows of the
// index and of those that hold it, as bm25 computes it.
double InverseFrequency(std::int64_t nRow, std::int64_t nHit);

// The rows of one shard that hold one phrase of a match expression, in row
// order, each with the phrase's weighted count in it: with the rows' lengths
// (RowLengths' snapshot), all that bm25 needs of the phrase, so that the rows
// of every shard can be ranked together without the shards' locks. Packed,
// two or three bytes a row: the row id as the varint of its distance from
// the previous one and the count in halves (the weights are multiples of a
// half) as a varint.
class PhraseRows {
 public:
  void Add(std::int64_t rowid, std::uint32_t halves);
  // Calls fn(rowid, count) for each row in order.
  template <typename Fn>
  void Each(Fn&& fn) const {
    std::int64_t rowid = 0;
    for (std::size_t i = 0; i < data_.size();) {
      rowid += static_cast<std::int64_t>(varint(i));
      fn(rowid, static_cast<double>(varint(i)) / 2.0);
    }
  }
  // Calls fn(rowid, halves) for each row in order, as added.
  template <typename Fn>
  void EachRow(Fn&& fn) const {
    std::int64_t rowid = 0;
    for (std::size_t i = 0; i < data_.size();) {
      rowid += static_cast<std::int64_t>(varint(i));
      fn(rowid, static_cast<std::uint32_t>(varint(i)));
    }
  }
  std::size_t Count() const { return count_; }
  void Shrink() { data_.shrink_to_fit(); }
  void Reserve(std::size_t bytes) { data_.reserve(bytes); }
  std::size_t Bytes() const { return sizeof(PhraseRows) + data_.capacity(); }

 private:
  std::uint64_t varint(std::size_t& i) const {
    std::uint64_t v = 0;
    for (int shift = 0; i < data_.size(); shift += 7) {
      std::uint8_t b = data_[i++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  void put(std::uint64_t v);

  std::vector<std::uint8_t> data_;
  std::size_t count_ = 0;
  std::int64_t last_ = 0;
};

// The rows of the phrases read lately, by the phrase's text, so that the
// short prefixes and common words that come back query after query while a
// person types are read once. Its owner empties it whenever the rows change.
// It keeps at most `maxBytes` of rows, dropping the least recently used
// first.
class PhraseCache {
 public:
  explicit PhraseCache(std::size_t maxBytes) : max_(maxBytes) {}
  std::shared_ptr<const PhraseRows> Get(const std::string& phrase);
  void Add(const std::string& phrase, std::shared_ptr<const PhraseRows> rows);
  void Clear();
  std::size_t Bytes() const { return bytes_; }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const PhraseRows>>;
  std::size_t max_, bytes_ = 0;
  std::list<Entry> lru_;  // the most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> at_;
};

// The table's tokenizer (unicode61 with the table's arguments), for one
// thread at a time: made from a connection, it uses it no more.
class Tokenizer {
 public:
  Tokenizer() = default;
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  // From the connection's FTS5; an SQLite error code on failure.
  int Open(sqlite3* db);
  bool ok() const { return tok_ != nullptr; }
  // Calls fn(token) for each token of the text as FTS5 tokenizes a
  // document's column (`query`: a query's phrase); false when it fails.
  template <typename Fn>
  bool Each(std::string_view text, bool query, Fn&& fn) {
    if (tok_ == nullptr) return false;
    auto call = [](void* p, int, const char* token, int n, int, int) {
      (*static_cast<Fn*>(p))(std::string_view(token, static_cast<std::size_t>(n)));
      return SQLITE_OK;
    };
    const int flags = query ? FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX : FTS5_TOKENIZE_DOCUMENT;
    return api_.xTokenize(tok_, &fn, flags, text.data(), static_cast<int>(text.size()), call) ==
           SQLITE_OK;
  }

 private:
  fts5_tokenizer api_{};
  Fts5Tokenizer* tok_ = nullptr;
};

// A set of phrases, each a prefix as the tokenizer folds it, that finds
// those a token begins with, as FTS5 compares prefixes: by bytes.
class Prefixes {
 public:
  explicit Prefixes(const std::vector<std::string>& phrases = {});
  std::size_t size() const { return size_; }
  // Calls fn(i) for each phrase i (in the order given) that the token
  // begins with.
  template <typename Fn>
  void Each(std::string_view token, Fn&& fn) const {
    if (token.empty()) return;
    int node = first_[static_cast<unsigned char>(token[0])];
    for (std::size_t i = 1;; ++i) {
      if (node < 0) return;
      const Node& n = nodes_[static_cast<std::size_t>(node)];
      if (n.phrase >= 0) fn(static_cast<std::size_t>(n.phrase));
      if (i == token.size()) return;
      const auto c = static_cast<unsigned char>(token[i]);
      node = -1;
      for (const auto& [byte, to] : n.next) {
        if (byte == c) {
          node = to;
          break;
        }
      }
    }
  }
  // The phrase's index, or -1.
  int Find(std::string_view phrase) const;

 private:
  struct Node {
    int phrase = -1;
    std::vector<std::pair<unsigned char, int>> next;
  };
  std::vector<Node> nodes_;     // the root first
  std::array<int, 256> first_;  // the root's children by byte, -1 for none
  std::size_t size_ = 0;
};

// Twice each column's weight in bm25 (columns 0 to 5; the id is not indexed
// and weighs 0): the ranking's weights are multiples of a half.
inline constexpr std::uint32_t kColumnHalves[6] = {0, 16, 8, 4, 2, 1};

// A row's indexed texts, columns 1 to 5 in the table's order: filename,
// summary, details, body, variants (see rowTexts in db.h).
using RowTexts = std::array<const std::string*, 5>;

// The weighted count, in halves, of each of `phrases` in a row of these
// texts, as the table indexes them; false when they cannot be tokenized.
bool RowHalves(Tokenizer& tok, const Prefixes& phrases, const RowTexts& columns,
               std::vector<std::uint32_t>& halves);

// The rows of the prefixes whose first read costs most (a letter or two, the
// commonest words), kept apart from the cache and kept current on every
// write, so that no search waits for FTS5 to merge their terms. A phrase is
// its prefix as the tokenizer folds it (see Prefixes). Each phrase is packed
// rows and the changes since they were packed (the last change of a row
// holds), packed again when the changes grow or when a search asks.
//
// Made by a scan of the rows in row order (Start, then Scanned for each row,
// then Complete): a write of a row the scan has passed is a change, one of a
// row it has not reached is left to the scan, which finds it as written.
class KeptPhrases {
 public:
  // Drops every phrase and begins a scan for these, with room for about
  // `rows` rows of each.
  void Start(const std::vector<std::string>& phrases, const std::vector<std::size_t>& rows);
  // The scan's next row, above the last: its halves per phrase (in the order
  // given to Start; 0 when the row does not hold it).
  void Scanned(std::int64_t rowid, const std::vector<std::uint32_t>& halves);
  // Drops the phrases given last (the keeper gives the costliest to read
  // first) until the rest take at most `bytes`.
  void Bound(std::size_t bytes);
  void Complete();
  void Clear();
  // Whether the scan is complete and searches may take the phrases.
  bool Ready() const { return ready_; }
  // Whether any phrase is kept or being scanned.
  bool Empty() const { return keys_.size() == dropped_; }
  const Prefixes& Set() const { return set_; }
  // The rows the scan has passed: its last row id.
  std::int64_t ScannedTo() const { return scanned_; }
  // A write of the row: its halves per phrase. A row written anew (no row
  // had its id) changes only the phrases it holds.
  void Put(std::int64_t rowid, const std::vector<std::uint32_t>& halves, bool replaced);
  void Remove(std::int64_t rowid);
  // A ready phrase's rows as they are now; none when it is not kept.
  std::shared_ptr<const PhraseRows> Get(std::string_view phrase);
  std::size_t Bytes() const;
  std::size_t Size() const { return keys_.size() - dropped_; }
  std::vector<std::string> Phrases() const;

 private:
  struct Change {
    std::int64_t rowid;
    std::uint32_t halves;  // 0: the row does not hold the phrase
  };
  struct Phrase {
    // Added to by the scan only; once a search may hold them, changes
    // make new ones. None once the phrase is dropped (it stays in the set,
    // which numbers the phrases).
    std::shared_ptr<PhraseRows> rows;
    std::vector<Change> changes;
    std::size_t Bytes() const;
  };
  static void change(Phrase& p, const Change& c);
  static void pack(Phrase& p);

  std::vector<std::string> keys_;
  std::vector<Phrase> phrases_;
  std::size_t dropped_ = 0;
  Prefixes set_;
  std::int64_t scanned_ = 0;
  bool ready_ = false;
};

// One of the best rows of a search: its rank, its row id and the shard that
// holds it.
struct Ranked {
  double rank;  // bm25's value: lower is better
  std::int64_t rowid;
  std::size_t shard = 0;  // not part of the order: a row id is in one shard
  // Of equal ranks the earlier row comes first.
  bool operator<(const Ranked& o) const { return rank != o.rank ? rank < o.rank : rowid < o.rowid; }
};

// Keeps r in `best`, a heap of at most `limit` rows with the worst on top,
// if it is among the best `limit` seen so far.
void KeepBest(std::vector<Ranked>& best, std::size_t limit, const Ranked& r);

// The rows of each phrase of a match expression in one shard, as the best
// rows by bm25 are found from them (see Ranker): from the cache, or from one
// statement for all the phrases not cached, "... WHERE docs MATCH <those
// phrases joined by OR> AND quillo_collect(docs, weights...)", which reads
// each of them once (FTS5 merges the terms of a prefix once per query of it,
// the most costly part of a search) and is false of every row.
//
// The expression must be a conjunction (all) or disjunction (any) of groups
// of phrases, each group the disjunction of its phrases, as matchTerms makes
// it.
class TopRows {
 public:
  // `cacheBytes` bounds the cache of phrases' rows.
  explicit TopRows(std::size_t cacheBytes) : cache_(cacheBytes) {}
  TopRows(const TopRows&) = delete;
  TopRows& operator=(const TopRows&) = delete;

  // Gives each term's rows in `phrases` (one per term of the match), read
  // with `collect`, the statement above (its one parameter the expression).
  // `generation` counts the changes of the rows: what was read under another
  // is read again. Row ids above `maxRowid` are not expected. A failed step
  // gives its code, and none is made when the filter declines.
  int Read(const Match& match, std::uint64_t generation, std::int64_t maxRowid,
           sqlite3_stmt* collect, std::vector<std::shared_ptr<const PhraseRows>>& phrases);
  // Whether Read gave up, and the rows must be ranked one by one: the
  // expression does not have the shape of the match (a word that the
  // tokenizer does not take as a token makes an empty phrase), a row's
  // length is not kept, or a row id is beyond those given.
  bool Declined() const { return declined_; }
  // The number of tokens of a phrase's text; -1 when it cannot be tokenized.
  int Tokens(const std::string& text);
  // Drops what the cache holds; the kept phrases stay.
  void Forget();
  // The kept phrases (see KeptPhrases), which Read takes before the cache.
  KeptPhrases& Kept() { return kept_; }
  Tokenizer& tokenizer() { return tok_; }
  // Keeps the kept phrases current after a write of the row (these texts,
  // see RowHalves, and its length; `replaced`: a row of that id was there)
  // or its removal; they are dropped when the row cannot be tokenized.
  void KeepRow(std::int64_t rowid, const RowTexts& columns, std::int32_t tokens, bool replaced);
  void DropRow(std::int64_t rowid);

 private:
  // The function FTS5 calls for each row of the collect statement.
  static void collect(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
                      sqlite3_value** apVal);
  int start(const Fts5ExtensionApi* api, Fts5Context* fts, int nVal, sqlite3_value** apVal);
  int collectRow(const Fts5ExtensionApi* api, Fts5Context* fts);

  const RowLengths* lengths_ = nullptr;
  Tokenizer tok_;
  std::vector<std::uint32_t> halves_;  // reused by KeepRow
  bool started_ = false, declined_ = false;
  std::int64_t maxRowid_ = 0;
  std::vector<double> weights_;
  // The phrases being read by the collect statement, in its order.
  std::vector<std::shared_ptr<PhraseRows>> reading_;
  PhraseCache cache_;
  KeptPhrases kept_;
  std::uint64_t generation_ = 0;
  friend int RegisterCollect(sqlite3* db, const RowLengths* lengths, TopRows* top);
};

// The best rows of a match expression by bm25, from the rows of each of its
// phrases in every shard, with the figures of the whole index: each row's
// sum over the phrases in the expression's order, as bm25 adds them in one
// table, so that the ranks are those of one table to the last bit. Not safe
// for concurrent use.
class Ranker {
 public:
  // phrases[s][i]: the rows of term i in shard s; lengths[s]: the rows'
  // lengths in shard s as of the same read. `groupOf` gives each term's
  // group; with `all` a row must hold every group, else any. False when a
  // row's length is not among them (the rows are then ranked one by one).
  bool Rank(const std::vector<std::vector<std::shared_ptr<const PhraseRows>>>& phrases,
            const std::vector<RowLengths::Snap>& lengths, const std::vector<int>& groupOf, bool all,
            std::size_t groups, std::size_t limit, std::int64_t nRow, double avgdl);
  // After Rank: the rows, best first.
  const std::vector<Ranked>& Best() const { return best_; }

 private:
  // Per row id, reset lazily by stamp: the score so far, the number of
  // groups that hold the row, the last of them and the row's shard.
  std::vector<double> score_;
  std::vector<std::uint32_t> stamp_, lastGroup_, held_, shard_;
  std::uint32_t epoch_ = 0;
  std::vector<std::int64_t> touched_;
  std::vector<Ranked> best_;
};

// Registers the filter "quillo_collect" of `top` (see TopRows) and gives it
// the table's tokenizer. `lengths` and `top` must outlive the connection's
// statements.
int RegisterCollect(sqlite3* db, const RowLengths* lengths, TopRows* top);

// The sum of the column sizes in an FTS5 docsize record (a run of varints).
std::int32_t SumDocsize(const unsigned char* p, int n);

}  // namespace quillo::index
