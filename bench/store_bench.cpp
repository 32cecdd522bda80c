// Throughput of the store against the age program, and the store's peak memory.
//
//   store_bench [--size-mib N] [--memory-mib M] [--rounds R] [--dir D] [--cpu C]
//
// 1. Put and Get of one N MiB body (default 256) through the store, side by side
//    with `age -e -r` and `age -d -i` of the same bytes, in R rounds (default 3)
//    of the four, each round a pair per direction under the same load; the
//    medians of the rounds and of their ratios count. Every side reads from a
//    file and writes to a file in the same folder, so the page cache treats
//    them alike. Once on all the cores the process may use, then once more
//    with the process (and so age) pinned to CPU C (default: the last one it
//    may use), where the store's pool cannot help. Each round and each figure
//    is printed with the load average (/proc/loadavg).
// 2. Put and then Get of an M MiB body (default 1024) in a fresh process whose
//    peak resident memory (ru_maxrss) is reported: bodies stream, so it stays
//    far below the body's size.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "load_average.h"
#include "store/store.h"
#include "vault/vault.h"

extern char** environ;

namespace {

using namespace quillo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kIO = kMiB;  // the caller's read and write size

// Fills buf with bytes that depend on the offset; cheap enough not to count.
void fill(std::uint8_t* buf, std::size_t n, std::uint64_t offset) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    std::memcpy(buf + i, &x, 8);
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  return 1;
}

// Runs a program and waits for it; returns its exit status or -1.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Moves every thread of the process (the store's pool included) to `mask`.
bool pinAllThreads(const cpu_set_t& mask) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
    if (sched_setaffinity(tid, sizeof mask, &mask) != 0) return false;
  }
  return !ec;
}

Result<void> putFile(const store::Store& s, const std::string& in) {
  auto f = OpenFile(in, O_RDONLY);
  if (!f) return Fail(f.error());
  FdStream src(f->get());
  auto p = s.Begin("bench", store::Meta{"body", 200, "application/octet-stream"});
  if (!p) return Fail(p.error());
  std::vector<std::uint8_t> buf(kIO);
  for (;;) {
    auto k = src.Read(buf.data(), buf.size());
    if (!k) return Fail(k.error());
    if (*k == 0) break;
    if (auto w = (*p)->Write(buf.data(), *k); !w) return w;
  }
  return (*p)->Commit();
}

Result<void> getFile(const store::Store& s, const std::string& out) {
  auto g = s.Get("bench", "body");
  if (!g) return Fail(g.error());
  auto f = OpenFile(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return Fail(f.error());
  FdStream dst(f->get());
  std::vector<std::uint8_t> buf(kIO);
  for (;;) {
    auto k = g->body->Read(buf.data(), buf.size());
    if (!k) return Fail(k.error());
    if (*k == 0) break;
    if (auto w = dst.Write(buf.data(), *k); !w) return w;
  }
  return f->Close();
}

bool sameFiles(const std::string& a, const std::string& b) {
  auto fa = OpenFile(a, O_RDONLY), fb = OpenFile(b, O_RDONLY);
  if (!fa || !fb) return false;
  FdStream ra(fa->get()), rb(fb->get());
  std::vector<std::uint8_t> x(kIO), y(kIO);
  for (;;) {
    auto ka = ra.Read(x.data(), x.size());
    if (!ka) return false;
    if (*ka == 0) return rb.Read(y.data(), 1).value_or(1) == 0;
    if (!ReadFull(rb, y.data(), *ka)) return false;
    if (std::memcmp(x.data(), y.data(), *ka) != 0) return false;
  }
}

// The child of the memory measurement: Put then Get of `mib` MiB, generated
// and checked on the fly, so nothing but the store holds the body.
int memoryChild(const std::string& dir, const std::string& keyText, std::size_t mib) {
  auto v = vault::Vault::New(keyText);
  if (!v) return fail(v.error().Text());
  auto s = store::Store::Open(dir + "/mem-cache", *v);
  if (!s) return fail(s.error().Text());
  std::vector<std::uint8_t> buf(kIO), want(kIO);
  {
    auto p = s->Begin("bench", store::Meta{"big"});
    if (!p) return fail(p.error().Text());
    for (std::size_t i = 0; i < mib; ++i) {
      fill(buf.data(), buf.size(), i * kIO);
      if (auto w = (*p)->Write(buf.data(), buf.size()); !w) return fail(w.error().Text());
    }
    if (auto c = (*p)->Commit(); !c) return fail(c.error().Text());
  }
  auto g = s->Get("bench", "big");
  if (!g) return fail(g.error().Text());
  for (std::size_t i = 0; i < mib; ++i) {
    if (auto r = ReadFull(*g->body, buf.data(), buf.size()); !r) return fail(r.error().Text());
    fill(want.data(), want.size(), i * kIO);
    if (buf != want) return fail("body read back differs");
  }
  if (g->body->Read(buf.data(), 1).value_or(1) != 0) return fail("body read back is longer");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t sizeMiB = 256, memoryMiB = 1024;
  int rounds = 3;
  int cpu = -1;
  std::string base = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib")
      sizeMiB = std::stoul(argv[i + 1]);
    else if (a == "--memory-mib")
      memoryMiB = std::stoul(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else if (a == "--dir")
      base = argv[i + 1];
    else if (a == "--cpu")
      cpu = std::stoi(argv[i + 1]);
    else if (a == "--memory-child") {
      // --memory-child DIR MIB, with the key on standard input.
      if (i + 2 >= argc) return fail("--memory-child DIR MIB");
      char key[256] = {};
      std::size_t n = fread(key, 1, sizeof key - 1, stdin);
      return memoryChild(argv[i + 1], std::string(key, n), std::stoul(argv[i + 2]));
    } else {
      return fail("unknown option " + a);
    }
  }

  std::string tmpl = base + "/quillo-store-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp: " + std::string(strerror(errno)));
  const std::string dir = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};

  auto keyText = vault::Generate();
  if (!keyText) return fail(keyText.error().Text());
  auto v = vault::Vault::New(*keyText);
  if (!v) return fail(v.error().Text());
  const std::string keyFile = dir + "/key.txt";
  {
    auto f = OpenFile(keyFile, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!f) return fail(f.error().Text());
    if (!FdStream(f->get()).Write(*keyText + "\n")) return fail("write key");
  }
  auto s = store::Store::Open(dir + "/cache", *v);
  if (!s) return fail(s.error().Text());

  const std::string in = dir + "/body", storeOut = dir + "/body.store", ageEnc = dir + "/body.age",
                    ageOut = dir + "/body.age.out";
  {
    auto f = OpenFile(in, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!f) return fail(f.error().Text());
    FdStream out(f->get());
    std::vector<std::uint8_t> buf(kIO);
    for (std::size_t i = 0; i < sizeMiB; ++i) {
      fill(buf.data(), buf.size(), i * kIO);
      if (!out.Write(buf.data(), buf.size())) return fail("write body");
    }
  }

  const std::string rcpt = v->rcpt().String();
  const double mb = static_cast<double>(sizeMiB * kMiB) / 1e6;
  auto median = [](std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs.size() % 2 ? xs[xs.size() / 2] : (xs[xs.size() / 2 - 1] + xs[xs.size() / 2]) / 2;
  };
  // Per round: store put, age -e, store get, age -d. Returns false on a failure.
  auto measure = [&](const char* where) -> bool {
    std::vector<std::array<double, 4>> times;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      if (auto p = putFile(*s, in); !p) return fail("put: " + p.error().Text()) == 0;
      auto t1 = Clock::now();
      if (run({"age", "-e", "-r", rcpt, "-o", ageEnc, in}) != 0) return fail("age -e failed") == 0;
      auto t2 = Clock::now();
      if (auto g = getFile(*s, storeOut); !g) return fail("get: " + g.error().Text()) == 0;
      auto t3 = Clock::now();
      if (run({"age", "-d", "-i", keyFile, "-o", ageOut, ageEnc}) != 0) {
        return fail("age -d failed") == 0;
      }
      auto t4 = Clock::now();
      times.push_back({seconds(t1 - t0), seconds(t2 - t1), seconds(t3 - t2), seconds(t4 - t3)});
      std::printf(
          "  %s, round %d: Put %.1f MB/s, age -e %.1f MB/s, Get %.1f MB/s, age -d %.1f MB/s (load "
          "%s)\n",
          where, r + 1, mb / times.back()[0], mb / times.back()[1], mb / times.back()[2],
          mb / times.back()[3], loadAverage().c_str());
    }
    if (!sameFiles(in, storeOut) || !sameFiles(in, ageOut))
      return fail("a round trip differs") == 0;
    std::printf("body %zu MiB, %s, medians of %d paired rounds (MB = 10^6 bytes):\n", sizeMiB,
                where, rounds);
    for (int side = 0; side < 2; ++side) {
      std::vector<double> ours, theirs, ratio;
      for (const auto& t : times) {
        ours.push_back(mb / t[2 * side]);
        theirs.push_back(mb / t[2 * side + 1]);
        ratio.push_back(t[2 * side + 1] / t[2 * side]);
      }
      std::printf(
          "  %s %8.1f MB/s (%.0f..%.0f)   %s %8.1f MB/s (%.0f..%.0f)   ratio %.2f (%.2f..%.2f)   "
          "(load %s)\n",
          side ? "decrypt: store Get" : "encrypt: store Put", median(ours),
          *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()),
          side ? "age -d" : "age -e", median(theirs),
          *std::min_element(theirs.begin(), theirs.end()),
          *std::max_element(theirs.begin(), theirs.end()), median(ratio),
          *std::min_element(ratio.begin(), ratio.end()),
          *std::max_element(ratio.begin(), ratio.end()), loadAverage().c_str());
    }
    return true;
  };

  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return fail("sched_getaffinity");
  if (!measure("all cores")) return 1;
  if (cpu < 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) cpu = c;
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // The age children inherit the mask.
  if (!pinAllThreads(one)) return fail("sched_setaffinity");
  const std::string where = "one core (CPU " + std::to_string(cpu) + ")";
  if (!measure(where.c_str())) return 1;
  if (!pinAllThreads(all)) return fail("sched_setaffinity");
  std::filesystem::remove(storeOut);
  std::filesystem::remove(ageEnc);
  std::filesystem::remove(ageOut);
  std::filesystem::remove(in);

  // Peak memory in a fresh process, so nothing of this one counts.
  int keyPipe[2];
  if (pipe(keyPipe) != 0) return fail("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, keyPipe[0], 0);
  posix_spawn_file_actions_addclose(&fa, keyPipe[1]);
  std::string mibText = std::to_string(memoryMiB);
  char* childArgv[] = {argv[0], const_cast<char*>("--memory-child"), const_cast<char*>(dir.c_str()),
                       mibText.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, childArgv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(keyPipe[0]);
  if (rc != 0) return fail("spawn: " + std::string(strerror(rc)));
  if (write(keyPipe[1], keyText->data(), keyText->size()) != static_cast<ssize_t>(keyText->size()))
    return fail("write key to child");
  close(keyPipe[1]);
  int status = 0;
  struct rusage ru {};
  auto m0 = Clock::now();
  if (wait4(pid, &status, 0, &ru) != pid) return fail("wait4");
  auto m1 = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("memory child failed");
  std::printf("memory: Put + Get of %zu MiB in %.1f s, peak resident %.1f MiB (limit 32 MiB)\n",
              memoryMiB, seconds(m1 - m0), static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
