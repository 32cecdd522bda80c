// The kept phrases' keeper (see KeptPhrases in rank.h): after a load ends,
// it chooses the prefixes whose first read through FTS5 costs most, from a
// sample of the first shard's rows (the shards' rows are alike), and makes
// their rows in every shard, one after another, by tokenizing every row as
// the table does, a few dozen rows per hold of the shard's lock, a few such
// chunks side by side; from then on every write keeps them current.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/db.h"
#include "index/index.h"
#include "index/rank.h"

namespace quillo::index {

namespace {

// Rows read per hold of a shard's lock; they are tokenized outside it.
constexpr std::size_t kChunk = 32;
// The rows of the first shard whose terms choose the phrases.
constexpr std::size_t kSample = 500;
// Prefixes of up to this many code points are candidates: a letter or two
// of a word being typed, and the commonest words whole.
constexpr std::size_t kLongest = 6;
// The kept phrases' rows are estimated at three bytes a row (the row id's
// distance and the count in halves).
constexpr double kRowBytes = 3;
// A phrase is kept when its first read would cost about this much: FTS5
// reads each of its terms' instances and merges the terms' lists, about
// 8 ns per instance and doubling of the terms (141 ms for "t"*, 1.7 million
// instances in 800 terms, at 25,000 rows of 8 KiB).
constexpr double kCostNs = 8.5;
constexpr double kKeepMs = 4;

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Row = ScannedRow;

// The lengths in bytes of the token's prefixes of 1 to kLongest code points.
template <typename Fn>
void eachPrefix(std::string_view token, Fn&& fn) {
  std::size_t points = 0;
  for (std::size_t i = 1; i <= token.size() && points < kLongest; ++i) {
    if (i == token.size() || (static_cast<unsigned char>(token[i]) & 0xC0) != 0x80) {
      ++points;
      fn(i);
    }
  }
}

// The phrases to keep, from the figures of a sample of rows: those whose
// first read would cost most in a shard, within its share of the memory.
class Choice {
 public:
  // Counts the row's tokens' prefixes.
  void Add(Tokenizer& tok, const Row& r) {
    ++rows_;
    for (const std::string* c : rowTexts(r.doc, r.extra)) {
      tok.Each(*c, false, [&](std::string_view token) {
        const bool fresh = terms_.find(token) == terms_.end();
        if (fresh) terms_.emplace(token);
        eachPrefix(token, [&](std::size_t n) {
          const std::string_view p = token.substr(0, n);
          auto it = prefixes_.find(p);
          if (it == prefixes_.end()) it = prefixes_.emplace(std::string(p), Figures{}).first;
          Figures& f = it->second;
          ++f.instances;
          if (fresh) ++f.terms;
          if (f.last != r.rid) {
            f.last = r.rid;
            ++f.rows;
          }
        });
      });
    }
  }
  std::size_t Rows() const { return rows_; }

  // The phrases of shards of `rows` rows each, and the rows of each, within
  // `bytes` for all shards; `every`: however cheap.
  void Pick(std::int64_t rows, std::size_t shards, std::size_t bytes, bool every,
            std::vector<std::string>& phrases, std::vector<std::size_t>& rowsOf) const {
    // The shard's figures from the sample's: instances and rows in
    // proportion, terms more slowly (a vocabulary grows about as the root of
    // the text).
    const double scale = static_cast<double>(rows) / static_cast<double>(rows_);
    struct Candidate {
      double ms, rows;
      const std::string* phrase;
    };
    std::vector<Candidate> candidates;
    for (const auto& [p, f] : prefixes_) {
      const double instances = f.instances * scale;
      const double ms = instances * std::log2(2 + f.terms * std::sqrt(scale)) * kCostNs / 1e6;
      if (ms < kKeepMs && !every) continue;
      candidates.push_back({ms, std::min(f.rows * scale, static_cast<double>(rows)), &p});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.ms > b.ms; });
    double budget = static_cast<double>(bytes) / static_cast<double>(shards);
    for (const Candidate& c : candidates) {
      const double size = c.rows * kRowBytes + sizeof(PhraseRows);
      if (size > budget) continue;
      budget -= size;
      phrases.push_back(*c.phrase);
      rowsOf.push_back(static_cast<std::size_t>(c.rows));
    }
  }

 private:
  // The sample's figures of each prefix.
  struct Figures {
    double instances = 0, rows = 0, terms = 0;
    std::int64_t last = -1;  // the last row counted
  };
  std::size_t rows_ = 0;
  std::unordered_map<std::string, Figures, ViewHash, std::equal_to<>> prefixes_;
  std::unordered_set<std::string, ViewHash, std::equal_to<>> terms_;
};

void prepare(std::vector<Row>& rows) {
  for (Row& r : rows) r.extra = variantsOf(r.doc);
}

}  // namespace

bool Index::DB::rowsAfter(Tokenizer& tok, std::int64_t from, std::size_t n,
                          std::vector<ScannedRow>& out) {
  out.clear();
  (void)commitBatch();
  if (!tok.ok() && tok.Open(conn.get()) != SQLITE_OK) return false;
  Use u(after);
  if (sqlite3_bind_int64(u.get(), 1, from) != SQLITE_OK ||
      sqlite3_bind_int64(u.get(), 2, static_cast<sqlite3_int64>(n)) != SQLITE_OK) {
    return false;
  }
  while (sqlite3_step(u.get()) == SQLITE_ROW) {
    ScannedRow r;
    r.rid = sqlite3_column_int64(u.get(), 0);
    auto doc = kept.Get(r.rid);
    if (!doc || !*doc) return false;
    r.doc = std::move(**doc);
    r.tokens = lengths.Get(r.rid);
    out.push_back(std::move(r));
  }
  return true;
}

void Index::awaitKept() {
  MutexLock k(keepMu_);
  while (keepFinished_ != keepAsked_) keepDone_.wait(k);
}

bool Index::keepGoesOn(std::uint64_t asked) {
  MutexLock k(keepMu_);
  return !keepStop_ && keepAsked_ == asked;
}

void Index::keepPhrases() {
  for (;;) {
    std::uint64_t asked = 0, filling = 0;
    KeepSettings settings;
    {
      MutexLock k(keepMu_);
      while (!keepStop_ && keepFinished_ == keepAsked_) keepWork_.wait(k);
      if (keepStop_) return;
      asked = keepAsked_;
      filling = keepFilling_;
      settings = keepSettings_;
    }
    try {
      // The shards' rows are alike (a document's shard is its id's hash):
      // one shard's first rows choose the phrases of all.
      std::vector<std::string> phrases;
      std::vector<std::size_t> rows;
      if (choosePhrases(*shards_[0], filling, asked, settings, phrases, rows) && !phrases.empty()) {
        // The sample may foretell fewer rows than the shards hold (the newest
        // documents shorter, or in another language, than the rest): a
        // shard's rows are held within half again its share, the cheapest
        // phrases going first.
        const std::size_t bound = settings.bytes / shards_.size() * 3 / 2;
        // One shard after another: what the sample or the last scan left
        // free goes back to the system before each begins, so that the peak
        // holds one shard's scan only.
        for (auto& shard : shards_) {
          if (!keepGoesOn(asked)) break;
          malloc_trim(0);
          try {
            (void)keepShard(*shard, filling, asked, phrases, rows, bound);
          } catch (...) {
            // Out of memory: that shard keeps no phrases.
          }
        }
      }
    } catch (...) {
      // Out of memory: no phrases are kept.
    }
    // What the sample or the last scan freed goes back to the system.
    malloc_trim(0);
    {
      MutexLock k(keepMu_);
      // A Trim asked for since is done next.
      keepFinished_ = std::max(keepFinished_, asked);
    }
    keepDone_.notify_all();
  }
}

bool Index::choosePhrases(Shard& shard, std::uint64_t filling, std::uint64_t asked,
                          const KeepSettings& settings, std::vector<std::string>& phrases,
                          std::vector<std::size_t>& rowsOf) {
  Tokenizer tok;  // the keeper's own, used outside the shard's lock
  Choice choice;
  std::vector<Row> rows;
  std::int64_t shardRows = 0;
  for (std::int64_t from = 0; choice.Rows() < kSample;) {
    if (!keepGoesOn(asked)) return false;
    {
      MutexLock lock(shard.mu);
      DB& d = *shard.db;
      if (d.filling != filling) return false;
      shardRows = d.rows;
      if (!d.rowsAfter(tok, from, std::min(kChunk, kSample - choice.Rows()), rows)) return false;
    }
    if (rows.empty()) break;
    prepare(rows);
    for (const Row& r : rows) choice.Add(tok, r);
    from = rows.back().rid;
  }
  if (choice.Rows() == 0) return true;
  choice.Pick(shardRows, shards_.size(), settings.bytes, settings.every, phrases, rowsOf);
  return true;
}

bool Index::keepShard(Shard& shard, std::uint64_t filling, std::uint64_t asked,
                      const std::vector<std::string>& phrases,
                      const std::vector<std::size_t>& rowsOf, std::size_t bytes) {
  // A run of chunks, each read after the one before it (one hold of the
  // shard's lock each) and tokenized on a thread of its own, outside the
  // lock; then taken in order under one hold.
  struct Chunk {
    Tokenizer tok;  // of this chunk's thread
    std::vector<Row> rows;
    std::vector<std::vector<std::uint32_t>> halves;
    std::int64_t from = 0;         // the row id it was read after
    std::uint64_t generation = 0;  // the shard's, as it was read
    bool tokenized = false;
  };
  std::vector<Chunk> chunks(std::max<std::size_t>(1, shards_.size()));
  const Prefixes set(phrases);
  // Reads the rows after `from` with the lock held.
  auto load = [](DB& d, Chunk& c, std::int64_t from) {
    c.from = from;
    c.generation = d.generation;
    c.tokenized = false;
    return d.rowsAfter(c.tok, from, kChunk, c.rows);
  };
  auto tokenize = [&set](Chunk& c) {
    prepare(c.rows);
    c.halves.resize(c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      if (!RowHalves(c.tok, set, rowTexts(c.rows[i].doc, c.rows[i].extra), c.halves[i])) {
        return false;
      }
    }
    c.tokenized = true;
    return true;
  };
  {
    MutexLock lock(shard.mu);
    DB& d = *shard.db;
    if (d.filling != filling) return false;
    d.reader.Kept().Start(phrases, rowsOf);
  }
  // A scan that ends early leaves no phrases behind for the writes to keep
  // current.
  bool done = false;
  struct Unfinished {
    Shard& shard;
    std::uint64_t filling;
    const bool& done;
    ~Unfinished() {
      if (done) return;
      MutexLock lock(shard.mu);
      if (shard.db->filling == filling && !shard.db->reader.Kept().Ready()) {
        shard.db->reader.Kept().Clear();
      }
    }
  } unfinished{shard, filling, done};

  // The scan: every row in order. A chunk is taken when no write came
  // between its reading and its taking, and it begins where the one taken
  // before it ended; otherwise the first chunk of a run is read and
  // tokenized again under the lock, and a later one is read again in the
  // next run.
  for (std::int64_t from = 0;;) {
    if (!keepGoesOn(asked)) return false;
    std::size_t read = 0;
    for (std::int64_t after = from; read < chunks.size();) {
      MutexLock lock(shard.mu);
      DB& d = *shard.db;
      if (d.filling != filling || d.reader.Kept().Empty() || !load(d, chunks[read], after)) {
        return false;
      }
      const std::vector<Row>& rows = chunks[read++].rows;
      if (rows.empty()) break;
      after = rows.back().rid;
    }
    {
      // What a thread throws (out of memory) leaves its chunk untokenized.
      std::vector<std::jthread> side;
      for (std::size_t k = 1; k < read; ++k) {
        try {
          side.emplace_back([&tokenize, &c = chunks[k]]() noexcept {
            try {
              (void)tokenize(c);
            } catch (...) {
            }
          });
        } catch (...) {
          break;  // no thread: the chunk is read again
        }
      }
      if (!tokenize(chunks[0])) return false;
    }
    MutexLock lock(shard.mu);
    DB& d = *shard.db;
    KeptPhrases& kept = d.reader.Kept();
    if (d.filling != filling || kept.Empty()) return false;
    for (std::size_t k = 0; k < read; ++k) {
      Chunk& c = chunks[k];
      if (d.generation != c.generation || c.from != from || !c.tokenized) {
        if (k > 0) break;
        if (!load(d, c, from) || !tokenize(c)) return false;
      }
      if (c.rows.empty()) {
        kept.Complete();
        done = true;
        return true;
      }
      for (std::size_t i = 0; i < c.rows.size(); ++i) {
        // A row whose length is not known is ranked one by one.
        if (c.rows[i].tokens < 0) {
          kept.Clear();
          done = true;
          return true;
        }
        kept.Scanned(c.rows[i].rid, c.halves[i]);
      }
      kept.Bound(bytes);
      from = c.rows.back().rid;
    }
  }
}

}  // namespace quillo::index
