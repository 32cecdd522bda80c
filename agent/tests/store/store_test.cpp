#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "store/entry_format.h"
#include "store/store.h"
#include "store_test_util.h"
#include "vault/age.h"

namespace quillo::store {
namespace {

using testing::Pattern;
using testing::readFile;
using ::testing::StartsWith;
using testing::StoreFixture;

using Store_ = StoreFixture;

// Reads an entry through small, uneven reads, as a relay would.
std::string drain(Reader& r) {
  std::string out;
  char buf[7001];
  for (std::size_t want = 1;; want = (want * 7 + 1013) % sizeof buf + 1) {
    auto k = r.Read(buf, want);
    EXPECT_TRUE(k) << k.error().Text();
    if (!k || *k == 0) return out;
    out.append(buf, *k);
  }
}

// Decrypts an entry file to its raw content: length, header, body.
std::string decryptFile(const std::string& path, const vault::Vault& v) {
  auto f = OpenFile(path, O_RDONLY);
  EXPECT_TRUE(f);
  if (!f) return "";
  FdStream in(f->get());
  auto dec = vault::AgeDecryptor::Open(in, v.id());
  EXPECT_TRUE(dec) << dec.error().Text();
  if (!dec) return "";
  auto all = ReadAll(**dec);
  EXPECT_TRUE(all);
  return all ? *all : "";
}

TEST_F(Store_, BodiesOfEverySizeReadBackWhole) {
  // Sizes around the 64 KiB buffers and the format's 64 KiB chunks.
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u - 80u, 300001u}) {
    SCOPED_TRACE(n);
    std::string body = Pattern(n, static_cast<unsigned>(n));
    Meta m{"k" + std::to_string(n), 203, "text/html; charset=utf-8",
           "attachment; filename=\"a.pdf\"", testing::FixedTime()};
    ASSERT_TRUE(s->Put("ns", m, body));
    auto g = s->Get("ns", m.Key);
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->meta.Key, m.Key);
    EXPECT_EQ(g->meta.Status, 203);
    EXPECT_EQ(g->meta.ContentType, m.ContentType);
    EXPECT_EQ(g->meta.Disposition, m.Disposition);
    EXPECT_EQ(g->meta.FetchedAt, m.FetchedAt);
    EXPECT_EQ(drain(*g->body), body);
  }
}

TEST_F(Store_, StreamedWritesMakeOneBody) {
  auto p = s->Begin("ns", Meta{"k"});
  ASSERT_TRUE(p);
  // Long enough for the file to be written in the background.
  std::string body = Pattern(5 * 1024 * 1024 + 333, 7);
  for (std::size_t i = 0, step = 1; i < body.size(); i += step, step = step * 3 % 700001 + 1) {
    ASSERT_TRUE((*p)->Write(body.substr(i, step)));
  }
  ASSERT_TRUE((*p)->Commit());
  auto r = s->Read("ns", "k");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, body);
}

TEST_F(Store_, ZeroTimeIsTheTimeOfWriting) {
  Time before = Time::Now();
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, "x"));
  Time after = Time::Now();
  auto r = s->Read("ns", "k");
  ASSERT_TRUE(r);
  EXPECT_GE(r->meta.FetchedAt, before);
  EXPECT_LE(r->meta.FetchedAt, after);
  EXPECT_THAT(r->meta.FetchedAt.RFC3339(), ::testing::EndsWith("Z"));
}

TEST_F(Store_, HeaderOnDiskIsLengthThenCompactMeta) {
  struct Case {
    Meta meta;
    std::string json;
  };
  const Case cases[] = {
      {Meta{"k", 0, "", "", testing::FixedTime()},
       R"({"key":"k","fetched_at":"2024-01-02T03:04:05.5Z"})"},
      {Meta{"/api/x?a=1&b=<2>", 200, "application/json", "inline", testing::FixedTime()},
       R"({"key":"/api/x?a=1\u0026b=\u003c2\u003e","status":200,"content_type":"application/json","disposition":"inline","fetched_at":"2024-01-02T03:04:05.5Z"})"},
      {Meta{"k", 404, "", "", *Time::Parse("2024-01-02T03:04:05+02:00")},
       R"({"key":"k","status":404,"fetched_at":"2024-01-02T01:04:05Z"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s->Put("ns", c.meta, "BODY"));
    std::string raw = decryptFile(s->Path("ns", c.meta.Key), *v);
    std::string len(4, '\0');
    len[2] = static_cast<char>(c.json.size() >> 8);
    len[3] = static_cast<char>(c.json.size());
    EXPECT_EQ(raw, len + c.json + "BODY");
  }
}

TEST_F(Store_, MissingEntriesAreNotFound) {
  ASSERT_TRUE(s->Put("ns", Meta{"a"}, "A"));
  // Another key's file under this key's name: the key inside decides.
  std::string other = s->Path("ns", "b");
  std::filesystem::create_directories(std::filesystem::path(other).parent_path());
  std::filesystem::copy_file(s->Path("ns", "a"), other);

  Json j;
  const std::pair<const char*, const char*> cases[] = {
      {"ns", "never"}, {"other-ns", "a"}, {"ns", "b"}};
  for (auto [ns, key] : cases) {
    SCOPED_TRACE(std::string(ns) + "/" + key);
    auto g = s->Get(ns, key);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(ErrNotFound()));
    EXPECT_EQ(g.error().Text(), "store: not found");
    auto r = s->Read(ns, key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotFound()));
    auto rj = s->ReadJSON(ns, key, j);
    ASSERT_FALSE(rj);
    EXPECT_TRUE(rj.error().Is(ErrNotFound()));
  }
}

TEST_F(Store_, HeaderTooLongToReadBackIsRefusedBeforeWriting) {
  // The largest key whose header still reads back, and one byte more.
  std::string fits(1 << 20, 'k');
  fits.resize(fits.size() - EncodeEntryHeader(Meta{"", 0, "", "", testing::FixedTime()}).size() +
              4);
  ASSERT_TRUE(s->Put("ns", Meta{fits, 0, "", "", testing::FixedTime()}, "body"));
  auto g = s->Read("ns", fits);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->body, "body");

  std::string tooLong = fits + "k";
  auto p = s->Begin("ns", Meta{tooLong, 0, "", "", testing::FixedTime()});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "store: bad entry header");
  EXPECT_EQ(s->Usage("ns").files, 1);  // the first entry only: no temporary file left
}

TEST_F(Store_, PathsAreKeyedNamesUnderTheNamespace) {
  std::string ns = "user|https://a.example|o1|u1";
  std::string name = v->Name({ns, "k"});
  std::string nsDir = root + "/" + v->Name({"ns", ns}).substr(0, 24);
  EXPECT_EQ(s->nsDir(ns), nsDir);
  EXPECT_EQ(s->Path(ns, "k"), nsDir + "/" + name.substr(0, 2) + "/" + name);
  EXPECT_NE(s->Path("a", "k"), s->Path("b", "k"));
  EXPECT_NE(s->nsDir("a"), s->nsDir("b"));
  // Neither the namespace nor the key shows in the path.
  EXPECT_EQ(s->Path(ns, "k").find("example"), std::string::npos);
}

TEST_F(Store_, PendingFinishesOnce) {
  // Commit twice; Abort after Commit keeps the entry.
  auto p = s->Begin("ns", Meta{"k"});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Write("one"));
  ASSERT_TRUE((*p)->Commit());
  auto again = (*p)->Commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "store: entry already finished");
  (*p)->Abort();
  EXPECT_FALSE((*p)->Write("more"));
  auto r = s->Read("ns", "k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "one");

  // Commit after Abort writes nothing; the earlier entry stays.
  auto q = s->Begin("ns", Meta{"k"});
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Write("two"));
  (*q)->Abort();
  (*q)->Abort();
  auto c = (*q)->Commit();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "store: entry already finished");
  r = s->Read("ns", "k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "one");
  EXPECT_EQ(s->Usage("ns").files, 1);  // no temporary file left
}

TEST_F(Store_, DroppedPendingLeavesItsTemporaryFile) {
  ASSERT_TRUE(s->Begin("ns", Meta{"k"}));  // dropped at once
  EXPECT_FALSE(s->Has("ns", "k"));
  std::string sub = std::filesystem::path(s->Path("ns", "k")).parent_path();
  int tmp = 0;
  for (const auto& e : std::filesystem::directory_iterator(sub)) {
    EXPECT_THAT(e.path().filename().string(), StartsWith(".tmp-"));
    std::string digits = e.path().filename().string().substr(5);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    ++tmp;
  }
  EXPECT_EQ(tmp, 1);
}

// Temporary files of writers that are gone (killed, or a Pending dropped)
// are removed when the store opens; one a live writer holds is not, even
// when that writer is of this very process.
TEST_F(Store_, OpenRemovesLeftoverTemporaryFilesButNotLiveOnes) {
  ASSERT_TRUE(s->Begin("ns", Meta{"dropped"}));
  testing::writeFile(root + "/.tmp-12345", "left by a kill");
  testing::writeFile(
      std::filesystem::path(s->Path("ns", "killed")).parent_path().string() + "/.tmp-678",
      std::string(100000, 'x'));
  auto live = s->Begin("ns", Meta{"live"});
  ASSERT_TRUE(live);
  ASSERT_TRUE((*live)->Write("body"));
  EXPECT_EQ(s->Usage("ns").files, 3);

  ASSERT_TRUE(Store::Open(root, *v));
  EXPECT_EQ(s->Usage("ns").files, 1);  // the live writer's
  EXPECT_FALSE(std::filesystem::exists(root + "/.tmp-12345"));
  ASSERT_TRUE((*live)->Commit());
  auto r = s->Read("ns", "live");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body");
  EXPECT_EQ(s->Usage("ns").files, 1);
}

TEST_F(Store_, FileSystemErrorsComeWithoutPrefixAndLeaveNoTemporaryFile) {
  // Begin: the two-digit directory is taken by a file.
  std::string dst = s->Path("ns", "k");
  std::string sub = std::filesystem::path(dst).parent_path();
  testing::writeFile(sub, "in the way");
  auto b = s->Begin("ns", Meta{"k"});
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().Text(), StartsWith("mkdir " + sub + ": "));
  std::filesystem::remove(sub);

  // Commit: the rename cannot replace a directory holding something.
  std::filesystem::create_directories(dst + "/x");
  auto p = s->Begin("ns", Meta{"k"});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Write("body"));
  auto c = (*p)->Commit();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), StartsWith("rename "));
  EXPECT_EQ(s->Usage("ns").files, 0);  // the temporary file is gone
  EXPECT_TRUE(std::filesystem::is_directory(dst + "/x"));
}

TEST_F(Store_, HasAndDelete) {
  EXPECT_FALSE(s->Has("ns", "k"));
  s->Delete("ns", "k");  // nothing there: nothing happens
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, ""));
  EXPECT_TRUE(s->Has("ns", "k"));
  EXPECT_FALSE(s->Has("ns", "K"));
  s->Delete("ns", "k");
  EXPECT_FALSE(s->Has("ns", "k"));
  EXPECT_TRUE(s->Get("ns", "k").error().Is(ErrNotFound()));
}

// Preparing unwraps a file key ahead of the first read and changes nothing
// else: the entry reads as written, its time of last use stays, and an entry
// that is missing or fails its checks is refused (and left where it is).
TEST_F(Store_, PrepareReadsTheHeaderAloneAndChangesNothing) {
  const std::string body = Pattern(100 * 1024, 7);
  ASSERT_TRUE(s->Put("ns", Meta{"k", 200, "text/javascript"}, body));
  ASSERT_TRUE(s->Put("other", Meta{"k"}, "x"));
  // The same key in another namespace's file: its header is good, its key not.
  std::filesystem::create_directories(std::filesystem::path(s->Path("ns", "copied")).parent_path());
  std::filesystem::copy_file(s->Path("other", "k"), s->Path("ns", "copied"));
  ASSERT_TRUE(s->Put("ns", Meta{"damaged"}, "y"));
  std::string damaged = readFile(s->Path("ns", "damaged"));
  damaged[damaged.find("\n--- ") + 6] ^= 1;  // the header's MAC
  testing::writeFile(s->Path("ns", "damaged"), damaged);

  struct Case {
    const char* key;
    bool prepared;
    bool readsWhole;
  };
  const Case cases[] = {
      {"k", true, true},
      {"k", true, true},  // prepared twice
      {"missing", false, false},
      {"copied", true, false},  // its header is fine; Get then finds another key inside
      {"damaged", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string path = s->Path("ns", c.key);
    struct stat before {};
    const bool exists = ::stat(path.c_str(), &before) == 0;
    if (exists) {
      const timespec old[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    }
    EXPECT_EQ(s->Prepare("ns", c.key), c.prepared);
    struct stat after {};
    EXPECT_EQ(::stat(path.c_str(), &after) == 0, exists);  // never removed
    if (exists) {
      EXPECT_EQ(after.st_mtim.tv_sec, 1000);  // not a use
    }
    auto got = s->Read("ns", c.key);
    EXPECT_EQ(got.has_value(), c.readsWhole);
    if (c.readsWhole) {
      EXPECT_EQ(got->body, body);
      EXPECT_EQ(got->meta.ContentType, "text/javascript");
    }
  }
}

TEST_F(Store_, JSONRecords) {
  Json rec = Json::object();
  rec["z"] = "<b>";
  rec["a"] = 1;
  JsonMap map = {{"z", 1}, {"a", 2}};
  ASSERT_TRUE(s->PutJSON("ns", "rec", rec));
  ASSERT_TRUE(s->PutJSON("ns", "map", map));

  auto r = s->Read("ns", "rec");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"z":"\u003cb\u003e","a":1})");
  EXPECT_EQ(r->meta.Status, 200);
  EXPECT_EQ(r->meta.ContentType, "application/json");
  EXPECT_EQ(r->meta.Disposition, "");
  EXPECT_FALSE(r->meta.FetchedAt.IsZero());
  EXPECT_EQ(s->Read("ns", "map")->body, R"({"a":2,"z":1})");

  Json got;
  ASSERT_TRUE(s->ReadJSON("ns", "rec", got));
  EXPECT_EQ(got, rec);

  ASSERT_TRUE(s->Put("ns", Meta{"text"}, "not json"));
  EXPECT_FALSE(s->ReadJSON("ns", "text", got));
}

TEST_F(Store_, ModesOfDirectoriesAndFiles) {
  std::string deep = dir.path() + "/a/b/cache";
  auto st = Store::Open(deep, *v);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Put("ns", Meta{"k"}, "x"));
  std::string entry = st->Path("ns", "k");
  for (const std::string& d : {dir.path() + "/a", dir.path() + "/a/b", deep, st->nsDir("ns"),
                               std::filesystem::path(entry).parent_path().string()}) {
    EXPECT_EQ(testing::ModeOf(d), 0700u) << d;
  }
  EXPECT_EQ(testing::ModeOf(entry), 0600u);
  EXPECT_EQ(testing::ModeOf(deep + "/.key-check"), 0600u);
  // A temporary file is private from its first byte.
  auto p = st->Begin("ns", Meta{"t"});
  ASSERT_TRUE(p);
  for (const auto& e : std::filesystem::directory_iterator(
           std::filesystem::path(st->Path("ns", "t")).parent_path())) {
    EXPECT_EQ(testing::ModeOf(e.path()), 0600u);
  }
}

TEST_F(Store_, OpenKeepsOrClearsByTheKeyCheck) {
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, "x"));
  std::string check = root + "/.key-check";
  EXPECT_EQ(readFile(check), v->Name({"key-check"}));
  EXPECT_EQ(readFile(check).size(), 64u);

  // The same key keeps everything.
  ASSERT_TRUE(Store::Open(root, *v));
  EXPECT_TRUE(s->Has("ns", "k"));

  // No key check: nothing is removed (the other key's entries are then
  // unreadable; see FileForAnotherKey).
  auto other = testing::NewVault();
  ASSERT_TRUE(other);
  std::filesystem::remove(check);
  auto o = Store::Open(root, *other);
  ASSERT_TRUE(o);
  EXPECT_TRUE(std::filesystem::exists(s->Path("ns", "k")));
  EXPECT_EQ(readFile(check), other->Name({"key-check"}));
  // Back to the first key: the check differs, so the store starts empty, and
  // the other key's store (every namespace in it) is kept beside it.
  ASSERT_TRUE(o->Put("ns2", Meta{"k"}, "y"));
  ASSERT_TRUE(Store::Open(root, *v));
  EXPECT_EQ(readFile(check), v->Name({"key-check"}));
  EXPECT_FALSE(std::filesystem::exists(s->nsDir("ns")));
  EXPECT_FALSE(std::filesystem::exists(o->nsDir("ns2")));
  EXPECT_EQ(testing::ModeOf(root), 0700u);
  const std::string otherAside = root + "-other-key-" + other->Name({"key-check"}).substr(0, 16);
  EXPECT_EQ(readFile(otherAside + "/.key-check"), other->Name({"key-check"}));
  EXPECT_TRUE(std::filesystem::exists(otherAside + o->nsDir("ns2").substr(root.size())));
}

// A keychain that hands over another key and then the first one again (two
// items, read in either order) costs nothing: each key's store is set aside
// while the other key is in use and comes back with its key.
TEST_F(Store_, AnotherKeysStoreIsKeptAndComesBackWithItsKey) {
  auto other = testing::NewVault();
  ASSERT_TRUE(other);
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, "mine"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto o = Store::Open(root, *other);
    ASSERT_TRUE(o);
    if (round == 0) {
      EXPECT_FALSE(o->Has("ns", "k"));
      ASSERT_TRUE(o->Put("ns", Meta{"k"}, "theirs"));
    } else {
      EXPECT_EQ(o->Read("ns", "k")->body, "theirs");
    }
    auto back = Store::Open(root, *v);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Read("ns", "k")->body, "mine");
  }
  // One folder beside the store, the other key's; none of this key's.
  std::vector<std::string> beside;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(root).parent_path())) {
    beside.push_back(e.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  EXPECT_THAT(beside, ::testing::ElementsAre(
                          "cache", "cache-other-key-" + other->Name({"key-check"}).substr(0, 16)));
}

// A name beside the store that is taken (a file, or a folder that holds
// anything) is never replaced: the store goes to the next free one. A check
// that is no check at all gives the plain name.
TEST_F(Store_, SettingAsideTakesAFreeName) {
  const std::string bogus = std::string(64, 'z');
  testing::writeFile(root + "-other-key", "a file in the way");
  ASSERT_TRUE(std::filesystem::create_directories(root + "-other-key-2/held"));
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, "x"));
  testing::writeFile(root + "/.key-check", bogus);
  ASSERT_TRUE(Store::Open(root, *v));
  EXPECT_EQ(readFile(root + "-other-key"), "a file in the way");
  EXPECT_TRUE(std::filesystem::exists(root + "-other-key-2/held"));
  EXPECT_EQ(readFile(root + "-other-key-3/.key-check"), bogus);
  EXPECT_TRUE(
      std::filesystem::exists(root + "-other-key-3" + s->Path("ns", "k").substr(root.size())));
  EXPECT_FALSE(s->Has("ns", "k"));
}

// A start killed (or a power loss) while the check was being written leaves it
// empty, cut short or zero-filled: that is no proof of another key, so the
// entries stay and the check is written again.
TEST_F(Store_, KeyCheckCutShortKeepsTheStore) {
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, "x"));
  const std::string check = root + "/.key-check";
  const std::string want = v->Name({"key-check"});
  std::string holes = want;
  for (std::size_t i = 20; i < holes.size(); ++i) holes[i] = '\0';
  struct Case {
    std::string name, content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"first byte", want.substr(0, 1)},
      {"all but the last byte", want.substr(0, 63)},
      {"zeros", std::string(64, '\0')},
      {"zeros after a prefix", holes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(check, c.content);
    ASSERT_TRUE(Store::Open(root, *v));
    EXPECT_TRUE(s->Read("ns", "k"));
    EXPECT_EQ(readFile(check), want);
    EXPECT_EQ(testing::ModeOf(check), 0600u);
  }
  // A right check is left alone, so a kill during Open cannot touch it; no
  // temporary file is left beside it.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(check.c_str(), &before), 0);
  ASSERT_TRUE(Store::Open(root, *v));
  ASSERT_EQ(::stat(check.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".tmp-")));
  }
  // A short check that is not a part of this key's check still clears.
  std::string otherStart = want.substr(0, 10);
  otherStart[0] = want[0] == '0' ? '1' : '0';
  testing::writeFile(check, otherStart);
  ASSERT_TRUE(Store::Open(root, *v));
  EXPECT_FALSE(s->Has("ns", "k"));
}

TEST_F(Store_, KeyCheckDifferingOnlyInLengthClears) {
  ASSERT_TRUE(s->Put("ns", Meta{"k"}, "x"));
  testing::writeFile(root + "/.key-check", v->Name({"key-check"}) + "\n");
  ASSERT_TRUE(Store::Open(root, *v));
  EXPECT_FALSE(s->Has("ns", "k"));
}

}  // namespace
}  // namespace quillo::store
