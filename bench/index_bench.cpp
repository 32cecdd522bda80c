// Benchmark of the full-text index, run by hand:
//   index_bench [documents] [queries] [rounds of churn]
// Indexes documents of about 8 KiB of real English and Hebrew text (see
// corpus.h) into the index and into a plain FTS5 table of the same texts
// without the variants column (the two taking turns), runs queries against
// both, one pass per query as a person searches (the index and the table
// taking turns query by query): runs of one to four words of the text, stop
// words and all; queries being typed, whose last word is one to three
// letters; and the most common words with others. Then it puts every
// document again `rounds` times and runs the queries once more. Pin it to a CPU or two (taskset -c
// 0-1) on a shared machine; the load average is printed with the figures.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corpus.h"
#include "heap.h"
#include "index/index.h"
#include "index/text.h"
#include "load_average.h"
#include "support/index_access.h"

namespace {

using quillo::index::Index;
using quillo::index::IndexDoc;
using quillo::index::IndexTestAccess;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The process's CPU time in seconds: on a machine that others share, rates
// by CPU time move less than by wall time.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<IndexDoc> makeDocs(std::mt19937_64& rng, const bench::Corpus& c, int n) {
  std::vector<IndexDoc> docs;
  docs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-%04x-%016llx", i, i % 65536,
                  static_cast<unsigned long long>(rng()));
    docs.push_back({id, c.text(rng, 24) + ".pdf", "report", c.text(rng, 120),
                    "customer: " + c.text(rng, 40) + " status: " + c.text(rng, 20),
                    c.text(rng, 8192)});
  }
  return docs;
}

// The same table without the variants column, queried the same way.
class Plain {
 public:
  Plain() {
    sqlite3_open(":memory:", &db_);
    exec(
        "CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, filename, summary, details, body,"
        "tokenize = 'unicode61 remove_diacritics 2')");
    sqlite3_prepare_v2(db_,
                       "INSERT INTO docs (id, filename, summary, details, body) "
                       "VALUES (?, ?, ?, ?, ?)",
                       -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_,
                       "SELECT id, filename, summary, rank,"
                       "snippet(docs, 4, '«', '»', '…', 14), snippet(docs, 3, '«', '»', '…', 14) "
                       "FROM docs WHERE docs MATCH ? AND rank MATCH 'bm25(0, 8.0, 4.0, 2.0, 1.0)' "
                       "ORDER BY rank LIMIT ?",
                       -1, &query_, nullptr);
  }
  ~Plain() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(query_);
    sqlite3_close(db_);
  }
  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  void put(const IndexDoc& d) {
    const std::string* cols[] = {&d.ID, &d.Filename, &d.Summary, &d.Details, &d.Body};
    for (int i = 0; i < 5; ++i) {
      sqlite3_bind_text(insert_, i + 1, cols[i]->data(), static_cast<int>(cols[i]->size()),
                        SQLITE_STATIC);
    }
    sqlite3_step(insert_);
    sqlite3_reset(insert_);
  }
  int search(const std::string& expr, int limit) {
    if (expr.empty()) return 0;
    sqlite3_bind_text(query_, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_STATIC);
    sqlite3_bind_int(query_, 2, limit);
    int n = 0;
    while (sqlite3_step(query_) == SQLITE_ROW) ++n;
    sqlite3_reset(query_);
    return n;
  }
  // What Search does: all words, then any word.
  int query(const std::string& q, int limit) {
    int n = search(quillo::index::matchExpr(q, " AND ", false), limit);
    if (n > 0 || quillo::index::words(q).size() < 2) return n;
    return search(quillo::index::matchExpr(q, " OR ", true), limit);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* query_ = nullptr;
};

struct Stats {
  double p50, p99, max, mean;
  double hits;
  std::string slowest;  // the slowest query
};

Stats summarize(std::vector<double> ms, double hits) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  double sum = 0;
  for (double m : ms) sum += m;
  return {at(0.50),
          at(0.99),
          ms.back(),
          sum / static_cast<double>(ms.size()),
          hits / static_cast<double>(ms.size()),
          {}};
}

void print(const char* what, const Stats& s) {
  std::printf("  %-22s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  mean %7.3f ms  hits/query %.1f\n",
              what, s.p50, s.p99, s.max, s.mean, s.hits);
}

// Each query runs once, as it is served; fn(query) gives the number of hits.
// The index and the plain table take turns query by query, so that both see
// the same load. The index keeps the rows of the phrases it read until the
// rows change, so a query is timed as it is served, after the queries before
// it; `before` runs untimed before each query of fn.
template <typename Fn, typename Gn>
std::pair<Stats, Stats> run(const std::vector<std::string>& queries, Fn&& fn, Gn&& gn,
                            const std::function<void()>& before = {}) {
  std::vector<double> ms(queries.size()), other(queries.size());
  double hits = 0, otherHits = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (before) before();
    auto t0 = Clock::now();
    hits += fn(queries[i]);
    ms[i] = msSince(t0);
    t0 = Clock::now();
    otherHits += gn(queries[i]);
    other[i] = msSince(t0);
  }
  auto worst = std::max_element(ms.begin(), ms.end()) - ms.begin();
  Stats st = summarize(ms, hits);
  st.slowest = queries[static_cast<std::size_t>(worst)];
  return {st, summarize(other, otherHits)};
}

int searchIndex(Index& idx, const std::string& q) {
  auto r = idx.Search(q, 25);
  if (!r) {
    std::fprintf(stderr, "search %s: %s\n", q.c_str(), r.error().Text().c_str());
    std::exit(1);
  }
  return static_cast<int>(r->size());
}

// With `cold`, what the index keeps of earlier queries is dropped before each
// query (untimed): the figures of a first query.
Stats runIndex(Index& idx, const std::vector<std::string>& queries, bool cold = false) {
  idx.Forget();
  return run(
             queries, [&](const std::string& q) { return searchIndex(idx, q); },
             [](const std::string&) { return 0; },
             [&] {
               if (cold) idx.Forget();
             })
      .first;
}

}  // namespace

int main(int argc, char** argv) {
  int nDocs = argc > 1 ? std::atoi(argv[1]) : 20000;
  int nQueries = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::mt19937_64 rng(20240501);
  bench::Corpus corpus;
  if (!corpus.ok()) {
    std::fprintf(stderr, "no manual pages or Hebrew texts (scripts/deps installs them)\n");
    return 1;
  }
  std::printf("corpus: %s\n", corpus.sizes().c_str());
  auto docs = makeDocs(rng, corpus, nDocs);
  // Three sets of queries: runs of one to four words of the text as they
  // come ("phrases", stop words at their rate in the text); the same while
  // typed, the last word cut to one to three letters; and one of the most
  // common words (the stop words of the text) before or after a word of a
  // run.
  struct QuerySet {
    const char* name;
    std::vector<std::string> queries;
    Stats before{};
  };
  std::vector<QuerySet> sets = {{"phrases", {}}, {"typed prefixes", {}}, {"with stop words", {}}};
  const std::vector<std::string> common = corpus.commonWords(20);
  for (int i = 0; i < nQueries; ++i) {
    sets[0].queries.push_back(corpus.query(rng, 4));
    sets[1].queries.push_back(corpus.prefixQuery(rng));
    std::string stop = common[rng() % common.size()] + " ";
    std::string q = corpus.query(rng, 2);
    sets[2].queries.push_back(rng() % 2 ? stop + q : q + stop);
  }
  double bytes = 0;
  for (const auto& d : docs) bytes += static_cast<double>(d.Body.size() + d.Details.size());
  std::printf(
      "%d documents, %.1f KiB of text each on average; 3 x %d queries; %d rounds of churn\n", nDocs,
      bytes / nDocs / 1024, nQueries, rounds);

  std::printf("load average: %s\n", loadAverage().c_str());

  const double heap0 = heapInUse();
  auto idx = Index::New({}, Index::DefaultShards());
  if (!idx) {
    std::fprintf(stderr, "%s\n", idx.error().Text().c_str());
    return 1;
  }
  // The two take turns a chunk of documents at a time, so that both see the
  // same load; the plain table puts all of them in one transaction.
  auto plain = std::make_unique<Plain>();
  plain->exec("BEGIN");
  double putMs = 0, putCpu = 0, plainMs = 0, plainCpu = 0, plainMem = 0;
  constexpr std::size_t kChunk = 500;
  for (std::size_t at = 0; at < docs.size(); at += kChunk) {
    std::size_t end = std::min(docs.size(), at + kChunk);
    auto t0 = Clock::now();
    double cpu0 = cpuSeconds();
    // As the agent's load puts them: queued to the shards' writers.
    for (std::size_t i = at; i < end; ++i) {
      auto p = (*idx)->Pack(docs[i]);
      if (!p) {
        std::fprintf(stderr, "put: %s\n", p.error().Text().c_str());
        return 1;
      }
      (*idx)->AwaitRoom(docs[i].ID);
      (*idx)->PutLater(std::move(*p));
    }
    (*idx)->Flush();
    putMs += msSince(t0);
    putCpu += cpuSeconds() - cpu0;
    double mem1 = heapInUse();
    t0 = Clock::now();
    cpu0 = cpuSeconds();
    for (std::size_t i = at; i < end; ++i) plain->put(docs[i]);
    if (end == docs.size()) plain->exec("COMMIT");
    plainMs += msSince(t0);
    plainCpu += cpuSeconds() - cpu0;
    plainMem += heapInUse() - mem1;
  }
  // The load's end, as the agent's: the index then keeps the rows of the
  // costliest phrases, which the queries below find made.
  auto k0 = Clock::now();
  (*idx)->Trim();
  IndexTestAccess::awaitKept(**idx);
  const double keptSeconds = msSince(k0) / 1000;
  // The heap's growth since the index was made, less the plain table's.
  auto indexMem = [&] { return heapInUse() - heap0 - plainMem; };
  double mem = indexMem();
  std::printf(
      "index: %.0f documents/s (%.1f s), %.0f documents per CPU second, %lld rows, heap "
      "%.0f MiB, %.1f KiB per document\n",
      nDocs / (putMs / 1000), putMs / 1000, nDocs / putCpu, static_cast<long long>((*idx)->Count()),
      mem / (1 << 20), mem / nDocs / 1024);
  std::printf(
      "plain table: %.0f documents/s, %.0f documents per CPU second, heap %.0f MiB, %.1f "
      "KiB per document\n",
      nDocs / (plainMs / 1000), nDocs / plainCpu, plainMem / (1 << 20), plainMem / nDocs / 1024);
  std::printf("  ratio index/plain      wall %.2fx  CPU %.2fx\n", plainMs / putMs,
              plainCpu / putCpu);
  auto [keptPhrases, keptBytes] = IndexTestAccess::kept(**idx);
  std::printf("kept phrases: %zu, %.1f MiB, made in %.2f s after the load\n", keptPhrases,
              static_cast<double>(keptBytes) / (1 << 20), keptSeconds);
  std::printf("load average: %s\n", loadAverage().c_str());

  for (auto& set : sets) {
    std::printf("queries, %s:\n", set.name);
    (*idx)->Forget();
    auto [a, b] = run(
        set.queries, [&](const std::string& q) { return searchIndex(**idx, q); },
        [&](const std::string& q) { return plain->query(q, 25); });
    set.before = a;
    print("index", set.before);
    std::printf("  %-22s %s\n", "slowest query", set.before.slowest.c_str());
    print("plain FTS5 table", b);
    std::printf("  ratio index/plain      p50 %.2fx  p99 %.2fx\n", set.before.p50 / b.p50,
                set.before.p99 / b.p99);
    Stats cold = runIndex(**idx, set.queries, true);
    print("index, each query cold", cold);
    std::printf("  %-22s %s\n", "slowest query", cold.slowest.c_str());
    std::printf("  load average: %s\n", loadAverage().c_str());
  }
  plain.reset();
  Stats w = runIndex(**idx, common);
  std::printf("single common words:\n");
  print("index", w);
  auto t0 = Clock::now();
  auto count = (*idx)->Count();
  std::printf("  Count() = %lld in %.1f ms\n", static_cast<long long>(count), msSince(t0));

  // A sample of the content queries, to see whether latency moves with churn.
  std::vector<std::string> sample(
      sets[0].queries.begin(),
      sets[0].queries.begin() +
          static_cast<std::ptrdiff_t>(std::min<std::size_t>(200, sets[0].queries.size())));
  std::printf("  sample of %zu content queries: p50 %.3f ms\n", sample.size(),
              runIndex(**idx, sample).p50);
  for (int r = 0; r < rounds; ++r) {
    t0 = Clock::now();
    for (const auto& d : docs) (void)(*idx)->Put(d);
    double rate = nDocs / (msSince(t0) / 1000);
    Stats probe = runIndex(**idx, sample);
    std::printf("  churn round %d: %.0f puts/s, heap %.0f MiB, sample p50 %.3f ms\n", r + 1, rate,
                indexMem() / (1 << 20), probe.p50);
  }
  std::printf("after %d puts per document (heap %.0f MiB):\n", rounds + 1, indexMem() / (1 << 20));
  for (const auto& set : sets) {
    Stats c = runIndex(**idx, set.queries);
    print(set.name, c);
    std::printf("  ratio after/before     p50 %.2fx  p99 %.2fx\n", c.p50 / set.before.p50,
                c.p99 / set.before.p99);
  }
  Stats cw = runIndex(**idx, common);
  print("single common words", cw);
  std::printf("  ratio after/before     p50 %.2fx  p99 %.2fx\n", cw.p50 / w.p50, cw.p99 / w.p99);
  t0 = Clock::now();
  (*idx)->Clear();
  std::printf("Clear() in %.1f ms, %lld rows left\n", msSince(t0),
              static_cast<long long>((*idx)->Count()));
  return 0;
}
