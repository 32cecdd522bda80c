// Entries read ahead of their first Get (a start's preparation of the stored
// web application): kept in memory in room that is free, served from there
// as they are on disk, and never in place of a file written since; the
// preparation itself changes nothing on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "store/hot_entries.h"
#include "store_test_util.h"

namespace quillo::store {
namespace {

using testing::StoreFixture;
using Preloaded = Store::Preloaded;

struct Stamp {
  std::string bytes;
  timespec mtime{};
  timespec atime{};
};

// The file's bytes and times; the bytes read without renewing its access time.
Stamp stamp(const std::string& path) {
  Stamp s;
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  s.mtime = st.st_mtim;
  s.atime = st.st_atim;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  char buf[4096];
  for (ssize_t k; fd >= 0 && (k = ::read(fd, buf, sizeof buf)) > 0;) {
    s.bytes.append(buf, static_cast<std::size_t>(k));
  }
  if (fd >= 0) ::close(fd);
  return s;
}

// Sets both times of `path` a day back, so that any change shows.
void ageFile(const std::string& path) {
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

class Preload_ : public StoreFixture {
 protected:
  // Reads the entry whole: its body, or none; `memory` tells whether it came
  // from memory.
  std::optional<std::string> read(const std::string& key, bool* memory = nullptr) {
    auto g = s->Get("ns", key);
    if (!g) return std::nullopt;
    if (memory != nullptr) *memory = g->body->InMemory().has_value();
    auto body = ReadAll(*g->body);
    if (!body) return std::nullopt;
    if (auto kept = g->body->InMemory()) {
      EXPECT_EQ(*kept, *body);
    }
    return *body;
  }
};

TEST_F(Preload_, AKeptEntryIsServedFromMemoryAsItIsOnDisk) {
  const std::string body = testing::Pattern(64 * 1024 + 7, 3);
  Meta m{"/app/assets/a-1.js", 200, "text/javascript", "inline", testing::FixedTime()};
  ASSERT_TRUE(s->Put("ns", m, body));
  const std::string path = s->Path("ns", m.Key);
  ageFile(path);
  const Stamp before = stamp(path);

  EXPECT_EQ(s->Preload("ns", m.Key), Preloaded::Kept);
  EXPECT_EQ(s->Preload("ns", m.Key), Preloaded::Kept);  // already there
  // Nothing on disk changed: not the file, not its times.
  const Stamp after = stamp(path);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.mtime.tv_sec, 1000);
  EXPECT_EQ(after.atime.tv_sec, 1000);

  // The first Get answers from memory, the same body and header, and marks
  // the use.
  auto g = s->Get("ns", m.Key);
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_TRUE(g->body->InMemory().has_value());
  EXPECT_EQ(*g->body->InMemory(), body);
  EXPECT_EQ(g->meta.Key, m.Key);
  EXPECT_EQ(g->meta.Status, 200);
  EXPECT_EQ(g->meta.ContentType, "text/javascript");
  EXPECT_EQ(g->meta.Disposition, "inline");
  EXPECT_EQ(g->meta.FetchedAt, m.FetchedAt);
  auto all = ReadAll(*g->body);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, body);
  EXPECT_GT(stamp(path).mtime.tv_sec, 1000);
}

// An entry that is not read ahead keeps the usual rule: kept once read
// again, from memory the time after.
TEST_F(Preload_, OtherEntriesAreKeptOnceReadAgain) {
  const std::string body = testing::Pattern(10 * 1024, 4);
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, body));
  for (bool fromMemory : {false, false, true}) {
    bool memory = !fromMemory;
    EXPECT_EQ(read("k", &memory), body);
    EXPECT_EQ(memory, fromMemory);
  }
}

// A request that read the file first has done the work: the read ahead
// leaves it, and the entry follows the usual rule.
TEST_F(Preload_, AFileAReaderOpenedFirstIsLeftToTheUsualRule) {
  const std::string body = testing::Pattern(10 * 1024, 5);
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, body));
  bool memory = true;
  EXPECT_EQ(read("k", &memory), body);
  EXPECT_FALSE(memory);
  EXPECT_EQ(s->Preload("ns", "k"), Preloaded::Opened);
  EXPECT_EQ(read("k", &memory), body);
  EXPECT_FALSE(memory);  // the second read, which keeps it
  EXPECT_EQ(read("k", &memory), body);
  EXPECT_TRUE(memory);
}

TEST_F(Preload_, AFileWrittenSinceIsNeverServedFromTheOldItem) {
  struct Ctx {
    const Store& s;
    const std::string& root;
    const vault::Vault& v;
    const std::string& oldFile;  // the bytes of the file read ahead
  };
  struct Case {
    const char* name;
    std::function<void(Ctx&)> change;
    std::optional<std::string> after;  // the body read next; none: not found
    bool fromMemory;
  };
  const Case cases[] = {
      {"replaced through the same store",
       [](Ctx& t) { ASSERT_TRUE(t.s.Put("ns", Meta{"k"}, "new")); }, "new", false},
      {"replaced by another store on the same folder",
       [](Ctx& t) {
         auto other = Store::Open(t.root, t.v);
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->Put("ns", Meta{"k"}, "new"));
       },
       "new", false},
      {"replaced by the same text written anew by another store",
       [](Ctx& t) {
         auto other = Store::Open(t.root, t.v);
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->Put("ns", Meta{"k"}, testing::Pattern(70 * 1024, 6)));
       },
       testing::Pattern(70 * 1024, 6), false},
      // The very file that was read, put back: the item is its content.
      {"replaced, then the old file put back",
       [](Ctx& t) {
         auto other = Store::Open(t.root, t.v);
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->Put("ns", Meta{"k"}, "new"));
         quillo::testing::writeFile(t.s.Path("ns", "k"), t.oldFile);
       },
       testing::Pattern(70 * 1024, 6), true},
      {"deleted", [](Ctx& t) { t.s.Delete("ns", "k"); }, std::nullopt, false},
      {"namespace dropped", [](Ctx& t) { ASSERT_TRUE(t.s.Drop("ns")); }, std::nullopt, false},
      {"file removed behind the store's back",
       [](Ctx& t) { std::filesystem::remove(t.s.Path("ns", "k")); }, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = testing::Pattern(70 * 1024, 6);
    ASSERT_TRUE(s->Put("ns", Meta{"k", 200, "text/javascript"}, old));
    const std::string oldFile = quillo::testing::readFile(s->Path("ns", "k"));
    ASSERT_EQ(s->Preload("ns", "k"), Preloaded::Kept);
    Ctx ctx{*s, root, *v, oldFile};
    c.change(ctx);
    bool memory = !c.fromMemory;
    auto got = read("k", &memory);
    EXPECT_EQ(got, c.after);
    if (c.after) {
      EXPECT_EQ(memory, c.fromMemory);
    }
  }
}

// A file that fails its checks is not kept and stays on disk until its first
// Get, which removes it as before.
TEST_F(Preload_, ADamagedFileIsNotKept) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"its last byte", [](std::string& f) { f.back() = static_cast<char>(f.back() ^ 1); }},
      {"its header's MAC", [](std::string& f) { f[f.find("\n--- ") + 6] ^= 1; }},
      {"cut short", [](std::string& f) { f.resize(f.size() - 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s->Put("ns", Meta{"k"}, testing::Pattern(70 * 1024, 7)));
    const std::string path = s->Path("ns", "k");
    std::string file = quillo::testing::readFile(path);
    c.damage(file);
    quillo::testing::writeFile(path, file);
    EXPECT_EQ(s->Preload("ns", "k"), Preloaded::Failed);
    EXPECT_EQ(quillo::testing::readFile(path), file);  // nothing on disk changed
    EXPECT_FALSE(read("k"));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_EQ(s->Preload("ns", "missing"), Preloaded::Failed);
  // Another key's file under this key's name: its header is good, the key
  // inside is not.
  ASSERT_TRUE(s->Put("other", Meta{"k"}, "x"));
  std::filesystem::create_directories(std::filesystem::path(s->Path("ns", "copied")).parent_path());
  std::filesystem::copy_file(s->Path("other", "k"), s->Path("ns", "copied"));
  EXPECT_EQ(s->Preload("ns", "copied"), Preloaded::Failed);
  auto g = s->Get("ns", "copied");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(ErrNotFound()));
}

// Kept only in room that is free: what was read lately stays, the bound
// holds, and what does not fit has its key unwrapped and reads whole from
// its file.
TEST_F(Preload_, OnlyRoomThatIsFreeIsTaken) {
  const std::string big = testing::Pattern(HotEntries::kMaxBody + 1, 8);
  ASSERT_TRUE(s->Put("ns", Meta{"big"}, big));
  EXPECT_EQ(s->Preload("ns", "big"), Preloaded::KeyOnly);
  ReadResult whole;
  EXPECT_EQ(s->Preload("ns", "big", &whole), Preloaded::KeyOnly);
  EXPECT_EQ(whole.body, big);
  bool memory = true;
  EXPECT_EQ(read("big", &memory), big);
  EXPECT_FALSE(memory);

  // One entry read again lately, then more than the bound read ahead.
  const std::string hot = testing::Pattern(1000, 9);
  ASSERT_TRUE(s->Put("ns", Meta{"hot"}, hot));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(read("hot"));
  constexpr std::size_t kBody = 200 * 1024;
  const std::size_t fit = (HotEntries::kTotal - hot.size()) / kBody;
  std::vector<std::string> bodies;
  int kept = 0;
  for (std::size_t i = 0; i < fit + 5; ++i) {
    bodies.push_back(testing::Pattern(kBody, static_cast<unsigned>(100 + i)));
    const std::string key = "a" + std::to_string(i);
    ASSERT_TRUE(s->Put("ns", Meta{key}, bodies.back()));
    Preloaded p = s->Preload("ns", key);
    EXPECT_TRUE(p == Preloaded::Kept || p == Preloaded::KeyOnly) << i;
    // Once the room is taken, nothing more is kept.
    if (p == Preloaded::Kept) {
      EXPECT_EQ(kept, static_cast<int>(i));
      ++kept;
    }
  }
  // The bound is taken up to a file's own overhead, and no further.
  EXPECT_LE(static_cast<std::size_t>(kept), fit);
  EXPECT_GE(static_cast<std::size_t>(kept) + 1, fit);
  EXPECT_EQ(read("hot", &memory), hot);
  EXPECT_TRUE(memory);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(read("a" + std::to_string(i), &memory), bodies[i]) << i;
    EXPECT_EQ(memory, static_cast<int>(i) < kept) << i;
  }
}

// Reads ahead while requests read the same entries and a writer replaces
// some: every read is one whole version of its entry.
TEST_F(Preload_, ReadsAheadBesideReadersAndWriters) {
  constexpr int kEntries = 24;
  std::vector<std::string> first, second;
  for (int i = 0; i < kEntries; ++i) {
    first.push_back(testing::Pattern(20 * 1024 + static_cast<std::size_t>(i), 200 + i));
    second.push_back(testing::Pattern(30 * 1024 + static_cast<std::size_t>(i), 300 + i));
    ASSERT_TRUE(s->Put("ns", Meta{"k" + std::to_string(i)}, first.back()));
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kEntries; i += 2) (void)s->Preload("ns", "k" + std::to_string(i));
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kEntries; ++i) {
          auto r = s->Read("ns", "k" + std::to_string(i));
          if (!r || (r->body != first[i] && r->body != second[i])) bad.fetch_add(1);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kEntries; i += 3) {
      if (!s->Put("ns", Meta{"k" + std::to_string(i)}, second[i])) bad.fetch_add(1);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (int i = 0; i < kEntries; ++i) {
    EXPECT_EQ(read("k" + std::to_string(i)), i % 3 == 0 ? second[i] : first[i]) << i;
  }
}

}  // namespace
}  // namespace quillo::store
