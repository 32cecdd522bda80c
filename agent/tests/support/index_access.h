// The index tests' view of an index's SQLite connections, one per shard,
// and of its dictionary of the kept bodies.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "index/db.h"
#include "index/index.h"
#include "index/kept_texts.h"
#include "index/text.h"

namespace quillo::index {

struct IndexTestAccess {
  static sqlite3* connection(Index& idx, std::size_t shard = 0) { return idx.connection(shard); }
  static std::size_t shards(const Index& idx) { return idx.shards_.size(); }
  // Waits until the kept phrases of the last Trim are made.
  static void awaitKept(Index& idx) { idx.awaitKept(); }
  // Every prefix of the sample kept from the next Trim on, however cheap,
  // within `bytes` for all shards.
  static void keepEvery(Index& idx, std::size_t bytes = Index::KeepSettings{}.bytes) {
    MutexLock k(idx.keepMu_);
    idx.keepSettings_ = {bytes, true};
  }
  // The rows of the phrase (a term's one token) in a shard, as the
  // searches read them: kept, cached or read through FTS5; none when they
  // cannot be read so.
  static std::optional<std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>>>
  readRows(Index& idx, std::size_t shard, const std::string& term) {
    Match m;
    m.expr = quotedTerm(term);
    m.groups = {1};
    m.terms = {term};
    Index::Shard& s = *idx.shards_[shard];
    MutexLock lock(s.mu);
    Index::DB& d = *s.db;
    (void)d.commitBatch();
    std::vector<std::shared_ptr<const PhraseRows>> phrases;
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> out;
    if (d.reader.Read(m, d.generation, INT32_MAX, d.collect.get(), phrases) != SQLITE_OK ||
        d.reader.Declined()) {
      return std::nullopt;
    }
    phrases[0]->EachRow([&](std::int64_t r, std::uint32_t h) {
      out.emplace_back(r, h, static_cast<std::uint32_t>(d.lengths.Get(r)));
    });
    return out;
  }
  // The kept phrases of every shard (the number and their bytes), those of
  // shard `shard` in order, and one's rows there, as (row id, halves, tokens).
  static std::pair<std::size_t, std::size_t> kept(Index& idx) {
    std::pair<std::size_t, std::size_t> n{0, 0};
    for (auto& shard : idx.shards_) {
      MutexLock lock(shard->mu);
      KeptPhrases& k = shard->db->reader.Kept();
      if (!k.Ready()) continue;
      n.first += k.Size();
      n.second += k.Bytes();
    }
    return n;
  }
  static std::vector<std::string> keptPhrases(Index& idx, std::size_t shard) {
    Index::Shard& s = *idx.shards_[shard];
    MutexLock lock(s.mu);
    KeptPhrases& k = s.db->reader.Kept();
    return k.Ready() ? k.Phrases() : std::vector<std::string>{};
  }
  static std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> keptRows(
      Index& idx, std::size_t shard, const std::string& phrase) {
    Index::Shard& s = *idx.shards_[shard];
    MutexLock lock(s.mu);
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> out;
    if (auto rows = s.db->reader.Kept().Get(phrase)) {
      rows->EachRow([&](std::int64_t r, std::uint32_t h) {
        out.emplace_back(r, h, static_cast<std::uint32_t>(s.db->lengths.Get(r)));
      });
    }
    return out;
  }
  // The dictionary once the sample handed over, if any, is trained on.
  static std::shared_ptr<const BodyDictionary> dictionary(Index& idx) {
    idx.trainer_->Await();
    return idx.trainer_->Current();
  }
};

}  // namespace quillo::index
