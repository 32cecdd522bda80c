#include "index/rank.h"

#include <cmath>
#include <memory>

namespace quillo::index {

void RowLengths::Set(std::int64_t rowid, std::int32_t tokens) {
  if (rowid < 0) return;
  auto i = static_cast<std::size_t>(rowid);
  if (i >= tokens_.size()) tokens_.resize(i + 1 + i / 2, -1);
  tokens_[i] = tokens;
}

std::int32_t RowLengths::Get(std::int64_t rowid) const {
  if (rowid < 0 || static_cast<std::size_t>(rowid) >= tokens_.size()) return -1;
  return tokens_[static_cast<std::size_t>(rowid)];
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

// What bm25 computes once per query: the table's average row length and
// each phrase's inverse document frequency.
struct QueryData {
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;  // per row, reused
};

int countRow(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<sqlite3_int64*>(n);
  return SQLITE_OK;
}

int queryData(const Fts5ExtensionApi* api, Fts5Context* fts, QueryData** out) {
  auto* d = static_cast<QueryData*>(api->xGetAuxdata(fts, 0));
  if (d != nullptr) {
    *out = d;
    return SQLITE_OK;
  }
  auto fresh = std::make_unique<QueryData>();
  sqlite3_int64 nRow = 0, nToken = 0;
  int rc = api->xRowCount(fts, &nRow);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &nToken);
  if (rc != SQLITE_OK) return rc;
  fresh->avgdl = static_cast<double>(nToken) / static_cast<double>(nRow);
  int nPhrase = api->xPhraseCount(fts);
  for (int i = 0; i < nPhrase; ++i) {
    sqlite3_int64 nHit = 0;
    rc = api->xQueryPhrase(fts, i, &nHit, countRow);
    if (rc != SQLITE_OK) return rc;
    // As bm25 has it: a phrase in more than half the rows would get a
    // negative weight, so its weight is floored at a millionth.
    double idf =
        std::log((static_cast<double>(nRow - nHit) + 0.5) / (static_cast<double>(nHit) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    fresh->idf.push_back(idf);
  }
  fresh->freq.resize(fresh->idf.size());
  // xSetAuxdata owns it from here on, also when it fails.
  d = fresh.release();
  rc = api->xSetAuxdata(fts, d, [](void* p) { delete static_cast<QueryData*>(p); });
  if (rc != SQLITE_OK) return rc;
  *out = d;
  return SQLITE_OK;
}

void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
          sqlite3_value** apVal) {
  const double k1 = 1.2;
  const double b = 0.75;
  const auto* lengths = static_cast<const RowLengths*>(api->xUserData(fts));
  QueryData* d = nullptr;
  int rc = queryData(api, fts, &d);

  // The weighted count of each phrase's instances in this row. bm25 adds
  // them in the order of all instances; the weights are small multiples of
  // a half, so every order gives the same sums.
  for (std::size_t i = 0; rc == SQLITE_OK && i < d->freq.size(); ++i) {
    double f = 0;
    Fts5PhraseIter it;
    int col = 0, off = 0;
    rc = api->xPhraseFirst(fts, static_cast<int>(i), &it, &col, &off);
    for (; rc == SQLITE_OK && col >= 0; api->xPhraseNext(fts, &it, &col, &off)) {
      f += nVal > col ? sqlite3_value_double(apVal[col]) : 1.0;
    }
    d->freq[i] = f;
  }

  double D = 0.0;
  if (rc == SQLITE_OK) {
    std::int32_t tokens = lengths->Get(api->xRowid(fts));
    if (tokens < 0) {
      int n = 0;
      rc = api->xColumnSize(fts, -1, &n);
      tokens = n;
    }
    D = static_cast<double>(tokens);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  // The same expression, in the same order, as bm25's.
  double score = 0.0;
  for (std::size_t i = 0; i < d->freq.size(); ++i) {
    score +=
        d->idf[i] * ((d->freq[i] * (k1 + 1.0)) / (d->freq[i] + k1 * (1 - b + b * D / d->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

}  // namespace

int RegisterRank(sqlite3* db, const RowLengths* lengths) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  rc = sqlite3_finalize(st);
  if (rc != SQLITE_OK) return rc;
  if (api == nullptr || api->iVersion < 2) return SQLITE_ERROR;
  return api->xCreateFunction(api, "quillo_bm25", const_cast<RowLengths*>(lengths), rank, nullptr);
}

}  // namespace quillo::index
