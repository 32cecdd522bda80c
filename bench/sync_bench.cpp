// Cost of the background sync against the fake document server on loopback.
//
//   sync_bench [--docs N] [--changed C] [--text-kib K] [--dir D]
//
// Seeds N documents (default 5000) with a text of about K KiB each (default
// 8) and no files kept offline, then runs a first pass over all of them and a
// second pass after C of them changed (default 50). For each pass: wall time,
// the requests the server saw, and the process's peak resident memory so far
// (ru_maxrss; the agent, its store and index all live in this process).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "agent/sync/syncer.h"
#include "base/io.h"
#include "base/json.h"
#include "support/fake_server.h"
#include "sync/sync_world.h"

namespace {

using namespace quillo;
using namespace quillo::agent;
using Clock = std::chrono::steady_clock;

// Returns 1, the exit status, so a failing step in main or in measurePass can report and leave in
// one statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  return 1;
}

using quillo::agent::testing::SyncWorld;
using quillo::testing::FakeServer;

// Sends one control request to the fake server. The body defaults to an empty object, so a GET
// without arguments still carries encoded JSON.
Result<Json> ctl(FakeServer& fake, const std::string& method, const std::string& op,
                 const Json& body = Json::object()) {
  return fake.control(method, op, EncodeJSON(body));
}

// About `kib` KiB of words, different for every document.
std::string textOf(int doc, int kib) {
  static const char* words[] = {"invoice", "payment", "contract", "delivery", "receipt",
                                "חשבונית", "תשלום",   "חוזה",     "משלוח",    "קבלה"};
  std::string s;
  // The xorshift steps below would stay at zero forever from a zero state, so the seed uses doc +
  // 1: document 0 starts from the constant itself. The same number gives the same text on every
  // run.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(doc + 1);
  // The size is counted in bytes, and a word with its number is added whole, so the text ends a
  // few bytes past kib * 1024 instead of being cut inside a multi-byte letter.
  while (s.size() < static_cast<std::size_t>(kib) * 1024) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += words[x % 10];
    s += ' ';
    s += std::to_string(x % 100000);
    s += ' ';
  }
  return s;
}

// User plus system CPU seconds of a process, from /proc/<pid>/stat.
double cpuOf(pid_t pid) {
  // A process whose stat file can't be opened counts as 0 seconds.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[4096];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name stands in parentheses and may itself hold spaces or ")", so fields are
  // counted from the last ")". Starting at p + 2 skips it and the space after it.
  const char* p = std::strrchr(buf, ')');
  unsigned long long ut = 0, st = 0;
  // After ")": state and 10 more fields come before utime and stime.
  if (p) std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st);
  // The kernel reports clock ticks: at 100 ticks per second, 250 ticks become 2.5 s.
  return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// RUSAGE_SELF adds up all threads of the process, so work the sync does on other threads is
// counted too.
double selfCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so the second pass's
// figure can't be below the first's.
long peakMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 5000, changed = 50, textKiB = 8;
  std::string dir;
  // Options are read as name and value pairs; the i + 1 bound keeps argv[i + 1] a real argument.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--docs")
      docs = std::stoi(argv[i + 1]);
    else if (a == "--changed")
      changed = std::stoi(argv[i + 1]);
    else if (a == "--text-kib")
      textKiB = std::stoi(argv[i + 1]);
    else if (a == "--dir")
      dir = argv[i + 1];
    else
      return fail("unknown option " + a);
  }
  // Remembers whether the folder is the bench's own: one passed with --dir is left in place at the
  // end.
  bool ownDir = dir.empty();
  if (ownDir) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/sync_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) return fail("mkdtemp");
    dir = tmpl;
  }

  FakeServer fake(QUILLO_FAKE_SERVER);
  if (fake.port() == 0) return fail("the fake server did not start");
  auto user = ctl(fake, "POST", "users", Json{{"user_id", "bench"}});
  if (!user) return fail(user.error().Text());
  std::string token = (*user)["token"];
  // Seeds in batches of 500 to bound the size of one request: 1200 documents go as 500, 500 and
  // 200.
  for (int from = 0; from < docs; from += 500) {
    Json specs = Json::array();
    for (int i = from; i < std::min(docs, from + 500); ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "doc-%06d", i + 1);
      specs.push_back({{"id", id}, {"text", textOf(i, textKiB)}, {"size", 200000}});
    }
    if (auto r = ctl(fake, "POST", "documents", Json{{"documents", specs}}); !r)
      return fail(r.error().Text());
  }

  auto made = SyncWorld::make(dir + "/data");
  if (!made) return fail(made.error().Text());
  SyncWorld& world = **made;
  // The agent's configuration must name the fake server, and the user's identity must be learned
  // from it, before the first pass runs.
  if (auto r = world.cfg->update([&](Config& c) {
        c.Server = fake.url();
        c.Connected = true;
      });
      !r)
    return fail(r.error().Text());
  auto me = world.upstream->fetch(Context::Background(), fake.url(), token, "/api/me");
  if (!me || !world.ids->learn(fake.url(), token, *me)) return fail("no identity");
  Syncer sync(world.services());

  // Runs one sync pass and prints its figures; returns 0, or 1 after reporting an error. The
  // server's request log is cleared first, so the counts belong to this pass alone.
  auto measurePass = [&](const char* name) -> int {
    (void)ctl(fake, "POST", "requests/clear");
    double agentCPU0 = selfCPU(), serverCPU0 = cpuOf(fake.pid());
    auto t0 = Clock::now();
    auto r = sync.pass(Context::Background());
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Both CPU readings are taken before the request log is fetched, so that building and parsing
    // the log doesn't count towards the pass.
    double agentCPU = selfCPU() - agentCPU0, serverCPU = cpuOf(fake.pid()) - serverCPU0;
    if (!r) return fail(std::string(name) + ": " + r.error().Text());
    auto log = ctl(fake, "GET", "requests?bodies=0");
    if (!log) return fail(log.error().Text());
    std::map<std::string, int> kinds;
    for (const Json& e : (*log)["requests"]) {
      std::string p = e["path"];
      std::string kind = p == "/api/documents"  ? "list pages"
                         : p.ends_with("/text") ? "texts"
                         : p.starts_with("/api/documents/") && p != "/api/documents/todo/count"
                             ? "details"
                             : "essentials";
      ++kinds[kind];
    }
    SyncStatus s = sync.status();
    std::printf("%s: %.2f s, %zu requests (", name, secs, (*log)["requests"].size());
    bool first = true;
    for (auto& [k, n] : kinds) {
      std::printf("%s%d %s", first ? "" : ", ", n, k.c_str());
      first = false;
    }
    std::printf(
        "), CPU: agent %.1f s, fake server %.1f s; peak RSS %ld MiB, docs %lld saved %lld "
        "indexed %lld, store %.1f MiB\n",
        agentCPU, serverCPU, peakMiB(), static_cast<long long>(s.Docs),
        static_cast<long long>(s.Saved), static_cast<long long>(world.idx->Count()),
        s.DataBytes / 1048576.0);
    return 0;
  };

  std::printf("%d documents, ~%d KiB of text each, files not kept offline\n", docs, textKiB);
  if (int rc = measurePass("first pass"); rc != 0) return rc;
  Json specs = Json::array();
  auto listed = ctl(fake, "GET", "documents");
  if (!listed) return fail(listed.error().Text());
  // Spreads the changes evenly over the listing: with 5000 documents and 50 changes the step is
  // 100, giving positions 0, 100, up to 4900. Division rounds down, so 60 changes step by 83 and
  // end at 4897, still in range. With no changes the loop body, and so the division, is never
  // reached.
  for (int i = 0; i < changed && i < docs; ++i) {
    const Json& d = (*listed)["documents"][static_cast<std::size_t>(i * (docs / changed))];
    // Posts the same id again with new content. Seeding used the numbers 0 to docs - 1, so docs +
    // i starts from a seed not used before.
    specs.push_back({{"id", d["id"]},
                     {"created_at", d["row"]["created_at"]},
                     {"text", textOf(docs + i, textKiB)},
                     {"short_summary", "changed"},
                     {"size", 200000}});
  }
  if (auto r = ctl(fake, "POST", "documents", Json{{"documents", specs}}); !r)
    return fail(r.error().Text());
  if (int rc = measurePass("second pass"); rc != 0) return rc;
  // Background work is waited for before the folder is deleted, so that it isn't still using files
  // in there.
  world.background.wait();
  if (ownDir) std::filesystem::remove_all(dir);
  return 0;
}
