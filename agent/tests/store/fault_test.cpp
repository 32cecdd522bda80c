// The store under injected faults: call N of the file system fails, for
// N = 1, 2, ... until a run injects nothing. Each time every entry reads as it
// was before or as it was written, never in part and never lost; a failure
// reaches the caller; and no temporary file is left behind.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "store/store.h"
#include "store_test_util.h"

namespace quillo::store {
namespace {

using testing::NewVault;
using testing::Pattern;
using testing::TempDir;

constexpr std::string_view kNs = "user|https://s|1|2";

Meta meta(std::string key) { return Meta{std::move(key), 200, "text/plain", "", Time()}; }

// The temporary files anywhere below `root`.
std::vector<std::string> temporaries(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find(".tmp") != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// What an entry reads as: its body, or "<missing>".
std::string readBack(const Store& s, std::string_view key) {
  auto r = s.Read(kNs, key);
  if (!r) {
    EXPECT_TRUE(r.error().Is(ErrNotFound())) << key << ": " << r.error().Text();
    return "<missing>";
  }
  return r->body;
}

struct Scenario {
  std::string name;
  std::function<void(const Store&, const std::string& root)> setUp;  // on the plain file system
  std::function<Result<void>(const Store&)> act;                     // on the faulty one
  // Every entry's acceptable readings: before and after.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> entries;
};

TEST(StoreFaults, EveryFailedCallLeavesOldOrNewEntriesAndReachesTheCaller) {
  auto v = NewVault();
  ASSERT_TRUE(v);
  const std::string oldA = Pattern(200'000, 1), newA = Pattern(1'500'000, 2);
  const std::string newB = Pattern(70'000, 3);
  auto putA = [&](const Store& s, const std::string&) { ASSERT_TRUE(s.Put(kNs, meta("a"), oldA)); };

  const std::vector<Scenario> scenarios = {
      // Large enough for the background writer of the entry file.
      {"replace an entry",
       putA,
       [&](const Store& s) { return s.Put(kNs, meta("a"), newA); },
       {{"a", {oldA, newA}}}},
      {"add an entry beside one",
       putA,
       [&](const Store& s) { return s.Put(kNs, meta("b"), newB); },
       {{"a", {oldA, oldA}}, {"b", {"<missing>", newB}}}},
      {"stream an entry in pieces",
       putA,
       [&](const Store& s) -> Result<void> {
         auto p = s.Begin(kNs, meta("a"));
         if (!p) return Fail(p.error());
         for (std::size_t at = 0; at < newA.size(); at += 300'000) {
           if (auto w = (*p)->Write(std::string_view(newA).substr(at, 300'000)); !w) {
             (*p)->Abort();
             return w;
           }
         }
         return (*p)->Commit();
       },
       {{"a", {oldA, newA}}}},
      {"drop the namespace",
       putA,
       [&](const Store& s) { return s.Drop(kNs); },
       {{"a", {oldA, "<missing>"}}}},
      {"open without a key check",
       [&](const Store& s, const std::string& root) {
         putA(s, root);
         std::filesystem::remove(root + "/.key-check");
       },
       [&](const Store& s) { return s.Put(kNs, meta("b"), newB); },
       {{"a", {oldA, oldA}}, {"b", {"<missing>", newB}}}},
  };

  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    long n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 1000) << "the loop never ends";
      SCOPED_TRACE("call " + std::to_string(n));
      TempDir dir;
      const std::string root = dir.path() + "/cache";
      auto plain = Store::Open(root, *v);
      ASSERT_TRUE(plain) << plain.error().Text();
      sc.setUp(*plain, root);

      FaultEnv env;
      env.failAt(n);
      Result<void> done = Fail("not tried");
      {
        auto faulty = Store::Open(root, *v, env);
        done = faulty ? sc.act(*faulty) : Fail(faulty.error());
      }

      EXPECT_EQ(temporaries(root), std::vector<std::string>{});
      bool allNew = true;
      for (const auto& [key, readings] : sc.entries) {
        std::string got = readBack(*plain, key);
        EXPECT_TRUE(got == readings.first || got == readings.second)
            << key << " reads as neither (" << got.size() << " bytes)";
        allNew &= got == readings.second;
      }
      if (!env.injected()) {
        ASSERT_TRUE(done) << "nothing injected, yet: " << done.error().Text();
        EXPECT_TRUE(allNew);
        break;
      }
      if (done) {
        // A failure the store got past (an unreadable key check is written
        // anew) may go unreported only when the work was done all the same.
        EXPECT_TRUE(allNew) << "reported success, but the entries are not as written";
      } else {
        EXPECT_TRUE(done.error().Is(FaultEnv::ErrInjected())) << done.error().Text();
      }
    }
    EXPECT_GE(n, 4);
  }
}

// Opening a store of another key under injected faults: wherever the call
// that fails, both keys' entries are still on disk, at the store's root or
// in the folders beside it; and when the failure reached the caller, the next
// start has this key's store back.
TEST(StoreFaults, SettingAnotherKeysStoreAsideLosesNothing) {
  auto mine = NewVault(), theirs = NewVault();
  ASSERT_TRUE(mine && theirs);
  const std::string body = Pattern(100'000, 3);
  long n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 1000) << "the loop never ends";
    SCOPED_TRACE("call " + std::to_string(n));
    TempDir dir;
    const std::string root = dir.path() + "/cache";
    // Where each key's entry lies below a store's root, and where each key's
    // store is set aside.
    std::string mineAt, theirsAt;
    {
      // This key's store, set aside by a start with theirs, which wrote one.
      auto m = Store::Open(root, *mine);
      ASSERT_TRUE(m && m->Put(kNs, meta("a"), "mine"));
      mineAt = m->Path(kNs, "a").substr(root.size());
      auto t = Store::Open(root, *theirs);
      ASSERT_TRUE(t && t->Put(kNs, meta("a"), body));
      theirsAt = t->Path(kNs, "a").substr(root.size());
    }
    const std::vector<std::string> places = {
        root, root + "-other-key-" + mine->Name({"key-check"}).substr(0, 16),
        root + "-other-key-" + theirs->Name({"key-check"}).substr(0, 16)};
    auto onDisk = [&](const std::string& at) {
      int found = 0;
      for (const auto& p : places) found += std::filesystem::exists(p + at) ? 1 : 0;
      return found;
    };

    FaultEnv env;
    env.failAt(n);
    auto opened = Store::Open(root, *mine, env);
    const bool injected = env.injected();
    EXPECT_EQ(onDisk(mineAt), 1);
    EXPECT_EQ(onDisk(theirsAt), 1);
    if (opened && injected) continue;  // a failure it got past (see above)
    if (!opened) {
      EXPECT_TRUE(opened.error().Is(FaultEnv::ErrInjected())) << opened.error().Text();
    }
    // After this start, or else at the next one, this key's store is back
    // (read without faults: the faulty file system may fail a later call).
    auto now = Store::Open(root, *mine);
    ASSERT_TRUE(now) << now.error().Text();
    EXPECT_EQ(readBack(*now, "a"), "mine");
    if (!injected) {
      EXPECT_TRUE(std::filesystem::exists(places[2] + theirsAt));
      break;
    }
  }
  EXPECT_GE(n, 4);
}

}  // namespace
}  // namespace quillo::store
