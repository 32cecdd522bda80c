// Benchmark of a start with a large offline copy, run by hand:
//   start_bench [--docs N] [--text-kib K] [--trials T] [--dir D] [--store S]
//               [--before B]
// Fills a store with N documents (details, a text of about K KiB of real
// English and Hebrew text, and the saved list, newest first), then starts
// over that store, in a fresh process per trial, what the agent starts:
// LoadedDocs loading the saved list into a new index. Each trial prints when
// the newest document became searchable, when "offline index ready" came,
// and the memory of the process then (and its peak). The reference, in the
// same run and interleaved with it: the same texts read from the store on
// one thread into a plain FTS5 table, in one transaction. The load average is
// printed with every figure.
//
// Searches are timed too: one a second while the index fills, and each of
// a set of queries (runs of words of the text, queries being typed) once
// after it is ready, so that a change to the building shows what it costs
// the search. A search commits the index's open batch, so those while it
// fills add segments of their own, as people's searches then do; the
// segments left at the end are printed level by level. --store keeps the
// filled store in S (and uses it again when it holds one) for later runs;
// --before B runs, in each trial, the agent's trial of another build of this
// program B as well (the program as it was before a change), the two taking
// turns first.
#include <malloc.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/passthrough/docs.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "corpus.h"
#include "heap.h"
#include "index/index.h"
#include "load_average.h"
#include "store/store.h"
#include "support/index_access.h"
#include "vault/vault.h"

namespace {

using namespace quillo;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// VmRSS and VmHWM of this process in MiB.
std::pair<double, double> memoryMiB() {
  std::ifstream f("/proc/self/status");
  double rss = 0, hwm = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) rss = std::atof(line.c_str() + 6) / 1024;
    if (line.starts_with("VmHWM:")) hwm = std::atof(line.c_str() + 6) / 1024;
  }
  return {rss, hwm};
}

agent::Ident benchUser() {
  agent::Ident id;
  id.Server = "http://bench.example";
  id.OrgID = "org";
  id.UserID = "user";
  return id;
}

// The marker word of document i, in its file name and nowhere else.
std::string marker(int i) { return "marker" + std::to_string(i); }

// The queries timed, written by the filling run beside the store.
constexpr const char* kQueriesFile = "/queries";

std::vector<std::string> readQueries(const std::string& storeDir) {
  std::ifstream f(storeDir + kQueriesFile);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

double percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
}

// A full-text table's segments, level by level, as FTS5's structure
// record (row 10 of docs_data) lists them: "4 1 0 2" is four segments on
// level 0, one on level 1 and two on level 3. Empty when the record is of
// another version.
std::string segmentsOf(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, "SELECT block FROM docs_data WHERE id = 10", -1, &s, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, 0));
    const auto* end = p + sqlite3_column_bytes(s, 0);
    auto varint = [&] {
      std::uint64_t v = 0;
      for (int k = 0; k < 9 && p < end; ++k) {
        const unsigned char b = *p++;
        if (k == 8) return (v << 8) | b;
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80)) break;
      }
      return v;
    };
    p += 4;  // the cookie
    if (end - p >= 4 && p[0] == 0xff) {
      out = "?";
    } else {
      const std::uint64_t levels = varint();
      (void)varint();  // segments
      (void)varint();  // writes
      for (std::uint64_t l = 0; l < levels && p < end; ++l) {
        (void)varint();  // segments being merged
        const std::uint64_t n = varint();
        for (std::uint64_t k = 0; k < 3 * n; ++k) (void)varint();
        out += (out.empty() ? "" : " ") + std::to_string(n);
      }
    }
  }
  sqlite3_finalize(s);
  return out;
}

// Every shard's segments, the shards separated by "|", and the pages of
// the shards' databases, those free among them.
std::string segments(index::Index& idx) {
  std::string out;
  std::int64_t pages = 0, free = 0;
  for (std::size_t i = 0; i < index::IndexTestAccess::shards(idx); ++i) {
    sqlite3* db = index::IndexTestAccess::connection(idx, i);
    out += (i ? " | " : "") + segmentsOf(db);
    for (auto [sql, into] :
         {std::pair{"PRAGMA page_count", &pages}, std::pair{"PRAGMA freelist_count", &free}}) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        *into += sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    }
  }
  return out + "; pages " + std::to_string(pages) + ", free " + std::to_string(free);
}

// The bytes of the kept bodies in every shard, as packed.
double keptBodiesMiB(index::Index& idx) {
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < index::IndexTestAccess::shards(idx); ++i) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(index::IndexTestAccess::connection(idx, i),
                           "SELECT sum(length(body)) FROM texts", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      bytes += sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  return static_cast<double>(bytes) / (1 << 20);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "start_bench: %s\n", what.c_str());
  return 1;
}

// Writes the documents on a few threads; row 0 is the newest. The queries
// go to `queriesPath`.
Result<void> fill(const store::Store& st, const std::string& ns, int n, std::size_t textBytes,
                  const std::string& queriesPath) {
  bench::Corpus corpus;
  if (!corpus.ok()) return Fail("no manual pages or Hebrew texts (scripts/deps installs them)");
  std::printf("corpus: %s\n", corpus.sizes().c_str());
  {
    std::mt19937_64 rng(42);
    std::ofstream q(queriesPath);
    for (int i = 0; i < 150; ++i) q << corpus.query(rng, 4) << '\n';
    for (int i = 0; i < 50; ++i) q << corpus.prefixQuery(rng) << '\n';
  }
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    rows.push_back(Json{{"id", "doc-" + std::to_string(i)},
                        {"filename", marker(i) + ".pdf"},
                        {"doc_type", "report"},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"file_size_bytes", 100000}});
  }
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 6u);
  std::vector<std::string> errors(threads);
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::mt19937_64 rng(t + 1);
        for (int i = static_cast<int>(t); i < n; i += static_cast<int>(threads)) {
          const std::string base = "/api/documents/doc-" + std::to_string(i);
          Json details{{"id", "doc-" + std::to_string(i)},
                       {"title", corpus.text(rng, 60)},
                       {"customer", corpus.text(rng, 30)},
                       {"tags", Json::array({corpus.text(rng, 10), corpus.text(rng, 10)})}};
          if (auto r = st.PutJSON(ns, base, details); !r) errors[t] = r.error().Text();
          Json text{{"text", corpus.text(rng, textBytes)}};
          if (auto r = st.PutJSON(ns, base + "/text", text); !r) errors[t] = r.error().Text();
          if (!errors[t].empty()) return;
        }
      });
    }
  }
  for (const auto& e : errors) {
    if (!e.empty()) return Fail(e);
  }
  for (auto& row : rows) row["short_summary"] = "summary of " + row["filename"].get<std::string>();
  return st.PutJSON(ns, agent::kListKey, rows);
}

// The agent's start: LoadedDocs loads the saved list into a new index.
int agentTrial(const store::Store& st, int n, const std::vector<std::string>& queries) {
  auto idx = index::Index::New({}, index::Index::DefaultShards());
  if (!idx) return fail(idx.error().Text());
  TaskGroup background;
  Mutex mu;
  CondVar ready;
  bool done = false;
  double readyAt = 0;
  const auto t0 = Clock::now();
  agent::LoadedDocs docs(st, **idx, background, [&](std::string_view line) {
    if (!line.starts_with("offline index ready")) return;
    MutexLock lock(mu);
    readyAt = secondsSince(t0);
    done = true;
    ready.notify_all();
  });
  const agent::Ident id = benchUser();
  docs.loadDocs(id);
  // The newest document, as a person searches for it at once.
  double newestAt = -1;
  for (int k = 0; k < 6000; ++k) {
    auto hits = docs.search(id, marker(0), 5);
    if (hits && !hits->empty()) {
      newestAt = secondsSince(t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A search a second while the index fills, as people search then.
  auto timedSearch = [&](const std::string& q) {
    const auto s0 = Clock::now();
    (void)docs.search(id, q, 25);
    return secondsSince(s0) * 1000;
  };
  std::vector<double> during;
  for (std::size_t k = 0; !queries.empty(); ++k) {
    {
      MutexLock lock(mu);
      if (done) break;
    }
    during.push_back(timedSearch(queries[k % queries.size()]));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  {
    MutexLock lock(mu);
    while (!done) ready.wait(lock);
  }
  auto [rss, hwm] = memoryMiB();
  auto last = docs.search(id, marker(n - 1), 5);
  std::printf(
      "  agent       newest searchable %6.3f s  ready %7.2f s (%5.0f docs/s)  RSS %6.0f MiB  "
      "peak %6.0f MiB  heap %6.0f MiB  kept bodies %6.1f MiB  oldest found %s  [load %s]\n",
      newestAt, readyAt, n / readyAt, rss, hwm, heapInUse() / (1 << 20), keptBodiesMiB(**idx),
      last && !last->empty() ? "yes" : "NO", loadAverage().c_str());
  std::vector<double> after;
  for (const auto& q : queries) after.push_back(timedSearch(q));
  std::printf(
      "              search while loading p50 %7.3f ms  max %7.3f ms (%zu)  after: p50 %7.3f ms  "
      "p99 %7.3f ms  max %7.3f ms  mean %7.3f ms (%zu)  segments by level %s  [load %s]\n",
      percentile(during, 0.5), percentile(during, 1), during.size(), percentile(after, 0.5),
      percentile(after, 0.99), percentile(after, 1),
      after.empty()
          ? 0
          : std::accumulate(after.begin(), after.end(), 0.0) / static_cast<double>(after.size()),
      after.size(), segments(**idx).c_str(), loadAverage().c_str());
  // The same queries again, each a first query (the cache of read phrases
  // dropped), once the phrases the index keeps after a load are made.
  index::IndexTestAccess::awaitKept(**idx);
  const double keptAt = secondsSince(t0) - readyAt;
  auto [keptPhrases, keptBytes] = index::IndexTestAccess::kept(**idx);
  auto [rss2, hwm2] = memoryMiB();
  (*idx)->Forget();
  std::vector<double> kept;
  for (const auto& q : queries) kept.push_back(timedSearch(q));
  std::string slowest;
  {
    std::vector<std::size_t> order(kept.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return kept[a] > kept[b]; });
    for (std::size_t k = 0; k < std::min<std::size_t>(3, order.size()); ++k) {
      slowest += " \"" + queries[order[k]] + "\" " +
                 std::to_string(static_cast<int>(kept[order[k]])) + " ms";
    }
  }
  std::printf(
      "              kept phrases %zu (%.1f MiB) made %.2f s after ready  RSS %6.0f MiB  peak "
      "%6.0f "
      "MiB  then first queries: p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  slowest%s  [load %s]\n",
      keptPhrases, static_cast<double>(keptBytes) / (1 << 20), keptAt, rss2, hwm2,
      percentile(kept, 0.5), percentile(kept, 0.99), percentile(kept, 1), slowest.c_str(),
      loadAverage().c_str());
  return 0;
}

// The reference: the same texts read on one thread into a plain FTS5 table.
int plainTrial(const store::Store& st, int n) {
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, filename, summary, details, "
               "body, tokenize = 'unicode61 remove_diacritics 2'); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr);
  const std::string ns = benchUser().ns();
  Json rows;
  if (!st.ReadJSON(ns, agent::kListKey, rows)) return fail("no list");
  double readSeconds = 0;
  for (const Json& row : rows) {
    auto r0 = Clock::now();
    auto doc = agent::indexDoc(st, ns, row);
    readSeconds += secondsSince(r0);
    if (!doc) continue;
    const std::string* cols[] = {&doc->ID, &doc->Filename, &doc->Summary, &doc->Details,
                                 &doc->Body};
    for (int i = 0; i < 5; ++i) {
      sqlite3_bind_text(insert, i + 1, cols[i]->data(), static_cast<int>(cols[i]->size()),
                        SQLITE_STATIC);
    }
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  const double total = secondsSince(t0);
  auto [rss, hwm] = memoryMiB();
  std::printf(
      "  plain FTS5                             ready %7.2f s (%5.0f docs/s)  RSS %6.0f MiB  "
      "peak %6.0f MiB  heap %6.0f MiB  reading %.2f s, FTS5 %.2f s  [load %s]\n",
      total, n / total, rss, hwm, heapInUse() / (1 << 20), readSeconds, total - readSeconds,
      loadAverage().c_str());
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 10000, trials = 2;
  std::size_t textKiB = 4;
  std::string dir, trial, storeDir, before;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--trial") trial = argv[i + 1];
    if (a == "--store") storeDir = argv[i + 1];
    if (a == "--docs") n = std::atoi(argv[i + 1]);
    if (a == "--text-kib") textKiB = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    if (a == "--trials") trials = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--before") before = argv[i + 1];
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!trial.empty()) {
    std::ifstream f(storeDir + "/key");
    std::string keyText;
    std::getline(f, keyText);
    auto v = vault::Vault::New(keyText);
    if (!v) return fail(v.error().Text());
    auto st = store::Store::Open(storeDir + "/store", *v);
    if (!st) return fail(st.error().Text());
    return trial == "agent" ? agentTrial(*st, n, readQueries(storeDir)) : plainTrial(*st, n);
  }
  namespace fs = std::filesystem;
  const bool keep = !storeDir.empty();
  std::string tmpl = storeDir;
  if (!keep) {
    tmpl = (dir.empty() ? fs::temp_directory_path().string() : dir) + "/start-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp");
  }
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } cleanup{keep ? std::string() : tmpl};

  // A kept store of as many documents is used again.
  const std::string keyFile = tmpl + "/key";
  const std::string filled = tmpl + "/filled";
  std::string wanted = std::to_string(n) + " " + std::to_string(textKiB);
  std::string had;
  if (std::ifstream f(filled); f) std::getline(f, had);
  if (had != wanted) {
    fs::create_directories(tmpl);
    auto key = vault::Generate();
    if (!key) return fail(key.error().Text());
    auto v = vault::Vault::New(*key);
    if (!v) return fail(v.error().Text());
    std::error_code ec;
    fs::remove_all(tmpl + "/store", ec);
    auto st = store::Store::Open(tmpl + "/store", *v);
    if (!st) return fail(st.error().Text());
    const auto t0 = Clock::now();
    if (auto r = fill(*st, benchUser().ns(), n, textKiB << 10, tmpl + kQueriesFile); !r) {
      return fail(r.error().Text());
    }
    malloc_trim(0);  // the corpus is gone: its memory is not the trials'
    std::printf("%d documents of about %zu KiB of text stored in %.1f s [load %s]\n", n, textKiB,
                secondsSince(t0), loadAverage().c_str());
    std::ofstream(keyFile) << *key;
    std::ofstream(filled) << wanted << '\n';
  }
  std::printf("%d documents of about %zu KiB of text; %u CPUs [load %s]\n", n, textKiB,
              std::thread::hardware_concurrency(), loadAverage().c_str());

  // Each trial in a process of its own, as a start is: this program (or the
  // one before) again, given the store and its key, with a fresh heap.
  auto inChild = [&](const std::string& program, const char* which) {
    pid_t pid = fork();
    if (pid == 0) {
      const std::string docs = std::to_string(n);
      execl(program.c_str(), program.c_str(), "--trial", which, "--store", tmpl.c_str(), "--docs",
            docs.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int t = 0; t < trials; ++t) {
    std::printf("trial %d:\n", t + 1);
    // This build and the one before take turns going first.
    for (int k = 0; k < 2; ++k) {
      const bool mine = before.empty() || (k + t) % 2 == 0;
      if (k == 1 && before.empty()) break;
      if (!before.empty()) std::printf(mine ? "  after:\n" : "  before:\n");
      if (!inChild(mine ? self : before, "agent")) return fail("a trial failed");
    }
    if (!inChild(self, "plain")) return fail("a trial failed");
  }
  return 0;
}
