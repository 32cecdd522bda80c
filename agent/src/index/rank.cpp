#include "index/rank.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "index/sqlite_util.h"

namespace quillo::index {

namespace {

template <typename Blocks>
std::int32_t lengthIn(const Blocks& blocks, std::int64_t rowid) {
  if (rowid < 0) return -1;
  const auto b = static_cast<std::size_t>(rowid) / RowLengths::kBlock;
  if (b >= blocks.size() || !blocks[b]) return -1;
  return (*blocks[b])[static_cast<std::size_t>(rowid) % RowLengths::kBlock];
}

}  // namespace

void RowLengths::Set(std::int64_t rowid, std::int32_t tokens) {
  if (rowid < 0) return;
  const auto b = static_cast<std::size_t>(rowid) / kBlock;
  if (b >= blocks_.size()) {
    blocks_.resize(b + 1);
    shared_.resize(b + 1, 0);
  }
  if (!blocks_[b]) {
    blocks_[b] = std::make_shared<Block>();
    blocks_[b]->fill(-1);
  } else if (shared_[b]) {
    blocks_[b] = std::make_shared<Block>(*blocks_[b]);
  }
  shared_[b] = 0;
  (*blocks_[b])[static_cast<std::size_t>(rowid) % kBlock] = tokens;
}

std::int32_t RowLengths::Get(std::int64_t rowid) const { return lengthIn(blocks_, rowid); }

std::int32_t RowLengths::Snap::Get(std::int64_t rowid) const { return lengthIn(blocks_, rowid); }

void RowLengths::Clear() {
  blocks_.clear();
  shared_.clear();
}

RowLengths::Snap RowLengths::Snapshot() {
  Snap s;
  s.blocks_.assign(blocks_.begin(), blocks_.end());
  std::fill(shared_.begin(), shared_.end(), 1);
  return s;
}

std::int32_t SumDocsize(const unsigned char* p, int n) {
  // SQLite's varints: seven bits a byte, most significant first, the ninth
  // byte whole. A record that does not parse gives -1 (unknown).
  std::int64_t sum = 0;
  int i = 0;
  while (i < n) {
    std::uint64_t v = 0;
    int k = 0;
    for (;; ++k) {
      if (i >= n) return -1;
      unsigned char c = p[i++];
      if (k == 8) {
        v = (v << 8) | c;
        break;
      }
      v = (v << 7) | (c & 0x7f);
      if (!(c & 0x80)) break;
    }
    sum += static_cast<std::int32_t>(v);
  }
  if (sum < 0 || sum > INT32_MAX) return -1;
  return static_cast<std::int32_t>(sum);
}

namespace {

// bm25's pieces, as FTS5's bm25 computes them: quillo_bm25 and TopRows
// must both give its values to the last bit.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// The table's number of rows and its average row length in tokens.
int tableSize(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_int64* nRow, double* avgdl) {
  sqlite3_int64 nToken = 0;
  int rc = api->xRowCount(fts, nRow);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &nToken);
  if (rc == SQLITE_OK) *avgdl = static_cast<double>(nToken) / static_cast<double>(*nRow);
  return rc;
}

// An SQLite varint at p[*i], below p[n]; false when it runs past the end.
bool readVarint(const unsigned char* p, int n, int* i, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int k = 0;; ++k) {
    if (*i >= n) return false;
    unsigned char c = p[(*i)++];
    if (k == 8) {
      v = (v << 8) | c;
      break;
    }
    v = (v << 7) | (c & 0x7f);
    if (!(c & 0x80)) break;
  }
  *out = v;
  return true;
}

// The weighted count of a phrase's instances in the current row: each weighs
// its column's weight, 1 past the weights given. bm25 adds them in the order
// of all instances; the weights are small multiples of a half, so every order
// gives the same sums.
int weightedCount(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase,
                  const std::vector<double>& weights, double* count, int* instances = nullptr) {
  double f = 0;
  int n = 0;
  Fts5PhraseIter it;
  int col = 0, off = 0;
  int rc = api->xPhraseFirst(fts, phrase, &it, &col, &off);
  for (; rc == SQLITE_OK && col >= 0; api->xPhraseNext(fts, &it, &col, &off)) {
    f += static_cast<std::size_t>(col) < weights.size() ? weights[static_cast<std::size_t>(col)]
                                                        : 1.0;
    ++n;
  }
  *count = f;
  if (instances != nullptr) *instances = n;
  return rc;
}

// The current row's length in tokens: kept, or looked up as bm25 looks it up.
int rowLength(const Fts5ExtensionApi* api, Fts5Context* fts, const RowLengths& lengths,
              double* tokens) {
  std::int32_t n = lengths.Get(api->xRowid(fts));
  int rc = SQLITE_OK;
  if (n < 0) {
    int size = 0;
    rc = api->xColumnSize(fts, -1, &size);
    n = size;
  }
  *tokens = static_cast<double>(n);
  return rc;
}

// One phrase's term of bm25's sum, the same expression in the same order.
double termScore(double idf, double freq, double tokens, double avgdl) {
  return idf * ((freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * tokens / avgdl)));
}

// What bm25 computes once per query: the table's average row length and
// each phrase's inverse document frequency.
struct QueryData {
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;     // per row, reused
  std::vector<double> weights;  // per row, reused
};

int countRow(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<sqlite3_int64*>(n);
  return SQLITE_OK;
}

int queryData(const Fts5ExtensionApi* api, Fts5Context* fts, const IndexFigures* figures,
              QueryData** out) {
  auto* d = static_cast<QueryData*>(api->xGetAuxdata(fts, 0));
  if (d != nullptr) {
    *out = d;
    return SQLITE_OK;
  }
  auto fresh = std::make_unique<QueryData>();
  int nPhrase = api->xPhraseCount(fts);
  if (figures != nullptr) {
    if (static_cast<std::size_t>(nPhrase) != figures->idf.size()) return SQLITE_ERROR;
    fresh->avgdl = figures->avgdl;
    fresh->idf = figures->idf;
  } else {
    sqlite3_int64 nRow = 0;
    int rc = tableSize(api, fts, &nRow, &fresh->avgdl);
    if (rc != SQLITE_OK) return rc;
    for (int i = 0; i < nPhrase; ++i) {
      sqlite3_int64 nHit = 0;
      rc = api->xQueryPhrase(fts, i, &nHit, countRow);
      if (rc != SQLITE_OK) return rc;
      fresh->idf.push_back(InverseFrequency(nRow, nHit));
    }
  }
  fresh->freq.resize(fresh->idf.size());
  // xSetAuxdata owns it from here on, also when it fails.
  d = fresh.release();
  int rc = api->xSetAuxdata(fts, d, [](void* p) { delete static_cast<QueryData*>(p); });
  if (rc != SQLITE_OK) return rc;
  *out = d;
  return SQLITE_OK;
}

void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
          sqlite3_value** apVal) {
  const auto* source = static_cast<const RankSource*>(api->xUserData(fts));
  const RowLengths* lengths = source->lengths;
  QueryData* d = nullptr;
  int rc = queryData(api, fts, source->figures, &d);
  if (rc == SQLITE_OK) {
    d->weights.clear();
    for (int i = 0; i < nVal; ++i) d->weights.push_back(sqlite3_value_double(apVal[i]));
  }
  for (std::size_t i = 0; rc == SQLITE_OK && i < d->freq.size(); ++i) {
    rc = weightedCount(api, fts, static_cast<int>(i), d->weights, &d->freq[i]);
  }
  double D = 0.0;
  if (rc == SQLITE_OK) rc = rowLength(api, fts, *lengths, &D);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  double score = 0.0;
  for (std::size_t i = 0; i < d->freq.size(); ++i) {
    score += termScore(d->idf[i], d->freq[i], D, d->avgdl);
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

fts5_api* fts5(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  if (sqlite3_finalize(st) != SQLITE_OK) return nullptr;
  if (api == nullptr || api->iVersion < 2) return nullptr;
  return api;
}

}  // namespace

// A phrase in more than half the rows would get a negative weight, so its
// weight is floored at a millionth.
double InverseFrequency(std::int64_t nRow, std::int64_t nHit) {
  double idf =
      std::log((static_cast<double>(nRow - nHit) + 0.5) / (static_cast<double>(nHit) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

bool TableTotals(const unsigned char* p, int n, std::int64_t* rows, std::int64_t* tokens) {
  // FTS5's averages record: the number of rows, then each column's total,
  // varints; an empty table may have none.
  *rows = 0;
  *tokens = 0;
  int i = 0;
  std::uint64_t v = 0;
  if (n == 0) return true;
  if (!readVarint(p, n, &i, &v)) return false;
  *rows = static_cast<std::int64_t>(v);
  while (i < n) {
    if (!readVarint(p, n, &i, &v)) return false;
    *tokens += static_cast<std::int64_t>(v);
  }
  return true;
}

int RegisterRank(sqlite3* db, const RankSource* source) {
  fts5_api* api = fts5(db);
  if (api == nullptr) return SQLITE_ERROR;
  return api->xCreateFunction(api, "quillo_bm25", const_cast<RankSource*>(source), rank, nullptr);
}

void KeepBest(std::vector<Ranked>& best, std::size_t limit, const Ranked& r) {
  if (best.size() == limit) {
    if (!(r < best.front())) return;
    std::pop_heap(best.begin(), best.end());
    best.back() = r;
  } else {
    best.push_back(r);
  }
  std::push_heap(best.begin(), best.end());
}

void PhraseRows::put(std::uint64_t v) {
  while (v >= 0x80) {
    data_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  data_.push_back(static_cast<std::uint8_t>(v));
}

void PhraseRows::Add(std::int64_t rowid, std::uint32_t halves) {
  put(static_cast<std::uint64_t>(rowid - last_));
  put(halves);
  last_ = rowid;
  ++count_;
}

std::shared_ptr<const PhraseRows> PhraseCache::Get(const std::string& phrase) {
  auto it = at_.find(phrase);
  if (it == at_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void PhraseCache::Add(const std::string& phrase, std::shared_ptr<const PhraseRows> rows) {
  const std::size_t size = rows->Bytes() + phrase.size();
  if (size > max_ || at_.contains(phrase)) return;
  while (bytes_ + size > max_ && !lru_.empty()) {
    bytes_ -= lru_.back().second->Bytes() + lru_.back().first.size();
    at_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(phrase, std::move(rows));
  at_.emplace(phrase, lru_.begin());
  bytes_ += size;
}

void PhraseCache::Clear() {
  at_.clear();
  lru_.clear();
  bytes_ = 0;
}

Tokenizer::~Tokenizer() {
  if (tok_ != nullptr) api_.xDelete(tok_);
}

int Tokenizer::Open(sqlite3* db) {
  fts5_api* api = fts5(db);
  if (api == nullptr) return SQLITE_ERROR;
  void* user = nullptr;
  int rc = api->xFindTokenizer(api, "unicode61", &user, &api_);
  const char* args[] = {"remove_diacritics", "2"};
  if (rc == SQLITE_OK) rc = api_.xCreate(user, args, 2, &tok_);
  return rc;
}

Prefixes::Prefixes(const std::vector<std::string>& phrases) : nodes_(1), size_(phrases.size()) {
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    std::size_t node = 0;
    for (unsigned char c : phrases[i]) {
      auto& next = nodes_[node].next;
      auto it = std::find_if(next.begin(), next.end(), [&](const auto& e) { return e.first == c; });
      if (it != next.end()) {
        node = static_cast<std::size_t>(it->second);
        continue;
      }
      next.emplace_back(c, static_cast<int>(nodes_.size()));
      node = nodes_.size();
      nodes_.emplace_back();
    }
    if (node != 0) nodes_[node].phrase = static_cast<int>(i);
  }
  first_.fill(-1);
  for (const auto& [byte, to] : nodes_[0].next) first_[byte] = to;
}

int Prefixes::Find(std::string_view phrase) const {
  std::size_t node = 0;
  for (unsigned char c : phrase) {
    const auto& next = nodes_[node].next;
    auto it = std::find_if(next.begin(), next.end(), [&](const auto& e) { return e.first == c; });
    if (it == next.end()) return -1;
    node = static_cast<std::size_t>(it->second);
  }
  return node == 0 ? -1 : nodes_[node].phrase;
}

bool RowHalves(Tokenizer& tok, const Prefixes& phrases, const RowTexts& columns,
               std::vector<std::uint32_t>& halves) {
  halves.assign(phrases.size(), 0);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::uint32_t weight = kColumnHalves[c + 1];
    bool ok = tok.Each(*columns[c], false, [&](std::string_view token) {
      phrases.Each(token, [&](std::size_t i) { halves[i] += weight; });
    });
    if (!ok) return false;
  }
  return true;
}

void KeptPhrases::Start(const std::vector<std::string>& phrases,
                        const std::vector<std::size_t>& rows) {
  Clear();
  keys_ = phrases;
  set_ = Prefixes(keys_);
  phrases_.resize(keys_.size());
  for (std::size_t i = 0; i < phrases_.size(); ++i) {
    phrases_[i].rows = std::make_shared<PhraseRows>();
    // Three bytes a row at most, most often: growing by doubling would
    // leave twice that free behind.
    if (i < rows.size()) phrases_[i].rows->Reserve(rows[i] * 3);
  }
}

void KeptPhrases::Clear() {
  keys_.clear();
  phrases_.clear();
  dropped_ = 0;
  set_ = Prefixes();
  scanned_ = 0;
  ready_ = false;
}

void KeptPhrases::Scanned(std::int64_t rowid, const std::vector<std::uint32_t>& halves) {
  for (std::size_t i = 0; i < phrases_.size(); ++i) {
    if (halves[i] > 0 && phrases_[i].rows) phrases_[i].rows->Add(rowid, halves[i]);
  }
  scanned_ = rowid;
}

void KeptPhrases::Bound(std::size_t bytes) {
  std::size_t total = Bytes();
  for (auto p = phrases_.rbegin(); p != phrases_.rend() && total > bytes; ++p) {
    if (!p->rows) continue;
    total -= p->Bytes();
    p->rows.reset();
    p->changes = {};
    ++dropped_;
  }
}

void KeptPhrases::Complete() {
  for (auto& p : phrases_) {
    if (!p.rows) continue;
    pack(p);
    p.rows->Shrink();
  }
  scanned_ = INT64_MAX;
  ready_ = true;
}

void KeptPhrases::Put(std::int64_t rowid, const std::vector<std::uint32_t>& halves, bool replaced) {
  if (rowid > scanned_) return;  // the scan reads it as written
  for (std::size_t i = 0; i < phrases_.size(); ++i) {
    if ((halves[i] > 0 || replaced) && phrases_[i].rows) {
      change(phrases_[i], Change{rowid, halves[i]});
    }
  }
}

void KeptPhrases::Remove(std::int64_t rowid) {
  if (rowid > scanned_) return;
  for (auto& p : phrases_) {
    if (p.rows) change(p, Change{rowid, 0});
  }
}

// The changes are packed in once they pass an eighth of the rows (and a
// few hundred), which bounds their memory to about twice the rows' and
// costs a pass over the rows per that many writes.
void KeptPhrases::change(Phrase& p, const Change& c) {
  p.changes.push_back(c);
  if (p.changes.size() > std::max<std::size_t>(256, p.rows->Count() / 8)) pack(p);
}

void KeptPhrases::pack(Phrase& p) {
  if (p.changes.empty()) return;
  std::vector<Change>& ch = p.changes;
  // The last change of each row holds.
  std::stable_sort(ch.begin(), ch.end(),
                   [](const Change& a, const Change& b) { return a.rowid < b.rowid; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ch.size(); ++i) {
    if (i + 1 < ch.size() && ch[i + 1].rowid == ch[i].rowid) continue;
    ch[kept++] = ch[i];
  }
  ch.resize(kept);
  auto out = std::make_shared<PhraseRows>();
  std::size_t j = 0;
  auto add = [&](const Change& c) {
    if (c.halves > 0) out->Add(c.rowid, c.halves);
  };
  p.rows->EachRow([&](std::int64_t rowid, std::uint32_t halves) {
    while (j < ch.size() && ch[j].rowid < rowid) add(ch[j++]);
    if (j < ch.size() && ch[j].rowid == rowid) {
      add(ch[j++]);
      return;
    }
    out->Add(rowid, halves);
  });
  while (j < ch.size()) add(ch[j++]);
  out->Shrink();
  p.rows = std::move(out);
  ch.clear();
  if (ch.capacity() > 1024) ch.shrink_to_fit();
}

std::shared_ptr<const PhraseRows> KeptPhrases::Get(std::string_view phrase) {
  if (!ready_) return nullptr;
  const int i = set_.Find(phrase);
  if (i < 0) return nullptr;
  Phrase& p = phrases_[static_cast<std::size_t>(i)];
  if (!p.rows) return nullptr;
  pack(p);
  return p.rows;
}

std::size_t KeptPhrases::Phrase::Bytes() const {
  return rows ? rows->Bytes() + changes.capacity() * sizeof(Change) : 0;
}

std::size_t KeptPhrases::Bytes() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < phrases_.size(); ++i) n += phrases_[i].Bytes() + keys_[i].size();
  return n;
}

std::vector<std::string> KeptPhrases::Phrases() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < phrases_.size(); ++i) {
    if (phrases_[i].rows) out.push_back(keys_[i]);
  }
  return out;
}

void TopRows::Forget() { cache_.Clear(); }

void TopRows::KeepRow(std::int64_t rowid, const RowTexts& columns, std::int32_t tokens,
                      bool replaced) {
  if (kept_.Empty()) return;
  // A row whose length is not known would be ranked one by one.
  if (tokens < 0 || !RowHalves(tok_, kept_.Set(), columns, halves_)) {
    kept_.Clear();
    return;
  }
  kept_.Put(rowid, halves_, replaced);
}

void TopRows::DropRow(std::int64_t rowid) {
  if (!kept_.Empty()) kept_.Remove(rowid);
}

int TopRows::Tokens(const std::string& text) {
  int n = 0;
  if (!tok_.Each(text, true, [&](std::string_view) { ++n; })) return -1;
  return n;
}

int TopRows::Read(const Match& match, std::uint64_t generation, std::int64_t maxRowid,
                  sqlite3_stmt* stmt, std::vector<std::shared_ptr<const PhraseRows>>& phrases) {
  maxRowid_ = maxRowid;
  started_ = declined_ = false;
  reading_.clear();
  if (generation != generation_) {
    Forget();
    generation_ = generation;
  }
  // Each phrase's rows: cached, or read by the statement, once for all the
  // phrases of the same text. The statement's expression is made of the
  // phrases not cached.
  phrases.assign(match.terms.size(), nullptr);
  std::vector<std::string> keys;
  std::string expr;
  for (std::size_t i = 0; i < match.terms.size(); ++i) {
    // A kept phrase's rows: the term's one token, as FTS5 folds it.
    if (kept_.Ready()) {
      int n = 0;
      std::string token;
      tok_.Each(match.terms[i], true, [&](std::string_view t) {
        if (n++ == 0) token = t;
      });
      if (n == 1 && (phrases[i] = kept_.Get(token))) continue;
    }
    std::string key = quotedTerm(match.terms[i]);
    if ((phrases[i] = cache_.Get(key))) continue;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    // A phrase without tokens is not a phrase that matches nothing: FTS5
    // leaves it out of the expression.
    if (Tokens(match.terms[i]) < 1) {
      declined_ = true;
      return SQLITE_OK;
    }
    if (!keys.empty()) expr += " OR ";
    expr += key;
    keys.push_back(std::move(key));
    reading_.push_back(std::make_shared<PhraseRows>());
  }
  if (keys.empty()) return SQLITE_OK;
  int rc = bindText(stmt, 1, expr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (declined_) return SQLITE_OK;
  if (rc != SQLITE_DONE) return rc == SQLITE_ROW ? SQLITE_ERROR : rc;
  for (std::size_t i = 0; i < match.terms.size(); ++i) {
    if (phrases[i]) continue;
    auto at = std::find(keys.begin(), keys.end(), quotedTerm(match.terms[i])) - keys.begin();
    phrases[i] = reading_[static_cast<std::size_t>(at)];
  }
  for (std::size_t j = 0; j < keys.size(); ++j) {
    reading_[j]->Shrink();
    cache_.Add(keys[j], std::move(reading_[j]));
  }
  reading_.clear();
  return SQLITE_OK;
}

bool Ranker::Rank(const std::vector<std::vector<std::shared_ptr<const PhraseRows>>>& phrases,
                  const std::vector<RowLengths::Snap>& lengths, const std::vector<int>& groupOf,
                  bool all, std::size_t groups, std::size_t limit, std::int64_t nRow,
                  double avgdl) {
  best_.clear();
  if (++epoch_ == 0) {  // the stamps wrapped: none may look current
    std::fill(stamp_.begin(), stamp_.end(), 0);
    epoch_ = 1;
  }
  touched_.clear();
  for (std::size_t i = 0; i < groupOf.size(); ++i) {
    // The phrase's rows in every shard make its frequency in the index.
    std::int64_t hits = 0;
    for (const auto& shard : phrases) hits += static_cast<std::int64_t>(shard[i]->Count());
    const double idf = InverseFrequency(nRow, hits);
    auto g = static_cast<std::uint32_t>(groupOf[i]);
    for (std::size_t s = 0; s < phrases.size(); ++s) {
      if (s >= lengths.size()) return false;
      const RowLengths::Snap& length = lengths[s];
      bool known = true;
      phrases[s][i]->Each([&](std::int64_t rowid, double freq) {
        auto at = static_cast<std::size_t>(rowid);
        // Every row read has its length kept as of the same read.
        const std::int32_t tokens = length.Get(rowid);
        if (tokens < 0) {
          known = false;
          return;
        }
        if (at >= score_.size()) {
          std::size_t n = at + 1 + at / 2;
          score_.resize(n);
          stamp_.resize(n, 0);
          lastGroup_.resize(n);
          held_.resize(n);
          shard_.resize(n);
        }
        if (stamp_[at] != epoch_) {
          stamp_[at] = epoch_;
          score_[at] = 0.0;
          held_[at] = 0;
          lastGroup_[at] = UINT32_MAX;
          shard_[at] = static_cast<std::uint32_t>(s);
          touched_.push_back(rowid);
        }
        // bm25's sum over the phrases in their order (a row is in one
        // shard, so its terms come in that order); a phrase that is not in
        // the row adds +0.0, which changes nothing.
        score_[at] += termScore(idf, freq, static_cast<double>(tokens), avgdl);
        // The phrases of a group are next to each other.
        if (lastGroup_[at] != g) {
          lastGroup_[at] = g;
          ++held_[at];
        }
      });
      if (!known) return false;
    }
  }
  const std::uint32_t need = all ? static_cast<std::uint32_t>(groups) : 1;
  for (std::int64_t rowid : touched_) {
    auto at = static_cast<std::size_t>(rowid);
    if (held_[at] < need) continue;
    KeepBest(best_, limit, Ranked{-1.0 * score_[at], rowid, shard_[at]});
  }
  std::sort(best_.begin(), best_.end());
  return true;
}

// At the statement's first row: the expression must be the phrases being
// read, in order, none of them empty.
int TopRows::start(const Fts5ExtensionApi* api, Fts5Context* fts, int nVal, sqlite3_value** apVal) {
  started_ = true;
  int nPhrase = api->xPhraseCount(fts);
  if (nPhrase != static_cast<int>(reading_.size())) {
    declined_ = true;
    return SQLITE_OK;
  }
  for (int i = 0; i < nPhrase; ++i) {
    if (api->xPhraseSize(fts, i) < 1) {
      declined_ = true;
      return SQLITE_OK;
    }
  }
  weights_.clear();
  for (int i = 0; i < nVal; ++i) weights_.push_back(sqlite3_value_double(apVal[i]));
  return SQLITE_OK;
}

int TopRows::collectRow(const Fts5ExtensionApi* api, Fts5Context* fts) {
  const sqlite3_int64 rowid = api->xRowid(fts);
  // Row ids are given from 1 on, one per document id; the ranker's per-row
  // arrays are as long as the largest.
  if (rowid < 0 || rowid > maxRowid_ || rowid > INT32_MAX) {
    declined_ = true;
    return SQLITE_OK;
  }
  // A row whose length is not kept is ranked one by one, as bm25 looks it
  // up.
  const std::int32_t length = lengths_->Get(rowid);
  if (length < 0) {
    declined_ = true;
    return SQLITE_OK;
  }
  for (std::size_t j = 0; j < reading_.size(); ++j) {
    double f = 0;
    int n = 0;
    int rc = weightedCount(api, fts, static_cast<int>(j), weights_, &f, &n);
    if (rc != SQLITE_OK) return rc;
    if (n == 0) continue;
    const double halves = 2.0 * f;
    if (!(halves >= 0 && halves < 4294967296.0) || halves != std::floor(halves)) {
      declined_ = true;
      return SQLITE_OK;
    }
    reading_[j]->Add(rowid, static_cast<std::uint32_t>(halves));
  }
  return SQLITE_OK;
}

void TopRows::collect(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
                      sqlite3_value** apVal) {
  auto* t = static_cast<TopRows*>(api->xUserData(fts));
  int rc = SQLITE_OK;
  if (!t->started_) rc = t->start(api, fts, nVal, apVal);
  if (rc == SQLITE_OK && !t->declined_) rc = t->collectRow(api, fts);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
  } else if (t->declined_) {
    sqlite3_result_error(ctx, "quillo_collect: the expression has another shape", -1);
  } else {
    sqlite3_result_int(ctx, 0);
  }
}

int RegisterCollect(sqlite3* db, const RowLengths* lengths, TopRows* t) {
  fts5_api* api = fts5(db);
  if (api == nullptr) return SQLITE_ERROR;
  t->lengths_ = lengths;
  // The table's tokenizer, with the table's arguments, tells which phrases
  // have no tokens and keeps the kept phrases current.
  if (int rc = t->tok_.Open(db); rc != SQLITE_OK) return rc;
  return api->xCreateFunction(api, "quillo_collect", t, TopRows::collect, nullptr);
}

}  // namespace quillo::index
