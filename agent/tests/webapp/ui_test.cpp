// Stored files of the web application as UIPages answers them: each whole
// with its stored type, its length announced when it fits one send, a longer
// one streamed, a HEAD without a body, and a body that fails its checks cut
// off so that it cannot look complete.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/services/cache_layout.h"
#include "agent/webapp/ui.h"
#include "agent/webapp/webapp.h"
#include "passthrough/services_world.h"
#include "store/hot_entries.h"
#include "support/files.h"
#include "support/recording.h"
#include "support/temp_dir.h"

namespace quillo::agent {
namespace {

using quillo::testing::RecordingWriter;
using quillo::testing::TempDir;

std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(StoredFiles, AnsweredWholeWithTheirLengthWhenTheyFitOneSend) {
  TempDir dir;
  auto made = testing::ServicesWorld::make(dir.file("data"));
  ASSERT_TRUE(made) << made.error().Text();
  testing::ServicesWorld& world = **made;
  UIPages pages(*world.cfg, *world.store, *world.upstream, world.background, world.log());
  const std::string ns = uiNamespace("http://127.0.0.1:1");

  struct Case {
    std::size_t size;
    const char* method;
    bool damaged;  // the file's last byte changed: its last chunk fails
    bool length;   // answered with a Content-Length
  };
  const Case cases[] = {
      {0, "GET", false, true},
      {1, "GET", false, true},
      {64 * 1024, "GET", false, true},
      {128 * 1024 - 1, "GET", false, true},
      {128 * 1024, "GET", false, false},  // a full run: its end is not known yet
      {128 * 1024 + 1, "GET", false, false},
      {300000, "GET", false, false},
      {64 * 1024, "HEAD", false, false},
      {100 * 1024, "GET", true, false},
      {300000, "GET", true, false},
  };
  for (const Case& c : cases) {
    const std::string key = "/app/assets/f" + std::to_string(c.size) + c.method +
                            (c.damaged ? "d" : "") + "-abcdef12.js";
    SCOPED_TRACE(key);
    const std::string body = bytes(c.size);
    ASSERT_TRUE(world.store->Put(ns, store::Meta{key, 200, "text/javascript"}, body));
    if (c.damaged) {
      const std::string path = world.store->Path(ns, key);
      std::string file = quillo::testing::readFile(path);
      file.back() = static_cast<char>(file.back() ^ 1);
      quillo::testing::writeFile(path, file);
    }

    RecordingWriter w;
    http::Request r;
    r.method = c.method;
    r.path = key;
    EXPECT_TRUE(pages.serveCachedUI(w, r, ns, key));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.aborted, c.damaged);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/javascript");
    EXPECT_EQ(w.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(w.headers.Has("Content-Length"), c.length);
    if (c.length) {
      EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(c.size));
    }
    if (c.damaged) {
      EXPECT_LT(w.body.size(), body.size());
      EXPECT_EQ(w.body, body.substr(0, w.body.size()));
    } else {
      EXPECT_EQ(w.body, std::string(r.method) == "HEAD" ? "" : body);
    }
  }
  world.background.wait();
}

// The world of the stored application's tests: connected to a server that
// is never reached, whose namespace holds the stored application.
class PreparedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::ServicesWorld::make(dir.file("data"));
    ASSERT_TRUE(made) << made.error().Text();
    world_ = std::move(*made);
    ASSERT_TRUE(world_->cfg->update([](Config& c) {
      c.Server = "http://127.0.0.1:1";
      c.Connected = true;
    }));
    ns = uiNamespace(world_->cfg->get().Server);
  }

  TempDir dir;
  std::unique_ptr<testing::ServicesWorld> world_;
  std::string ns;
};

// The stored application read into memory after a start (prepareStored):
// the shell page and the assets it names are then answered from memory, the
// same bytes as on disk; nothing on disk changed for it; a damaged asset, one
// too large and one missing are not kept, and the log counts what was.
TEST_F(PreparedApp, AnsweredFromMemoryAsStored) {
  testing::ServicesWorld& world = *world_;

  struct Asset {
    std::string name;
    std::string body;
    bool damaged = false;
    bool stored = true;
  };
  std::vector<Asset> assets;
  for (int i = 0; i < 6; ++i) {
    assets.push_back({"a" + std::to_string(i) + "-0123abcd.js", bytes(20000 + 1000 * i)});
  }
  assets.push_back({"big-0123abcd.js", bytes(store::HotEntries::kMaxBody + 1)});
  assets.push_back({"bad-0123abcd.js", bytes(70000), true});
  assets.push_back({"gone-0123abcd.js", "", false, false});
  std::string page = "<html><head><title>x</title>\n";
  for (const Asset& a : assets) page += "<script src=\"/app/assets/" + a.name + "\"></script>\n";
  page += "</head><body></body></html>";

  std::vector<std::string> paths;
  ASSERT_TRUE(world.store->Put(ns, store::Meta{std::string(kShellKey), 200, "text/html"}, page));
  paths.push_back(world.store->Path(ns, kShellKey));
  for (const Asset& a : assets) {
    if (!a.stored) continue;
    const std::string key = std::string(kAssetPrefix) + a.name;
    ASSERT_TRUE(world.store->Put(ns, store::Meta{key, 200, "text/javascript"}, a.body));
    const std::string path = world.store->Path(ns, key);
    if (a.damaged) {
      std::string file = quillo::testing::readFile(path);
      file.back() = static_cast<char>(file.back() ^ 1);
      quillo::testing::writeFile(path, file);
    }
    paths.push_back(path);
  }
  // Both times a day back, so that any change shows.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  for (const std::string& p : paths) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);

  UIPages pages(*world.cfg, *world.store, *world.upstream, world.background, world.log());
  pages.prepareStored(3);  // on three threads, whatever the CPUs
  world.background.wait();
  EXPECT_THAT(world.lines(),
              ::testing::Contains("app read from the store into memory (6 of 9 files)"));
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
  }

  {
    auto got = world.store->Get(ns, kShellKey);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->body->InMemory().has_value());
    RecordingWriter w;
    http::Request r;
    r.method = "GET";
    r.path = "/app/";
    EXPECT_TRUE(pages.serveCachedUI(w, r, ns, kShellKey));
    EXPECT_EQ(w.status, 200);
    auto [before, after] = splitForScript(page);
    EXPECT_EQ(w.body, std::string(before) + std::string(kScriptTag) + std::string(after));
  }
  // An asset replaced since is answered as it is now.
  const std::string replacedKey = std::string(kAssetPrefix) + assets[0].name;
  assets[0].body = bytes(5000);
  ASSERT_TRUE(
      world.store->Put(ns, store::Meta{replacedKey, 200, "text/javascript"}, assets[0].body));
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const Asset& a = assets[i];
    const std::string key = std::string(kAssetPrefix) + a.name;
    SCOPED_TRACE(key);
    if (a.stored) {
      auto got = world.store->Get(ns, key);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->body->InMemory().has_value(), i > 0 && i < 6);
    }
    RecordingWriter w;
    http::Request r;
    r.method = "GET";
    r.path = key;
    EXPECT_EQ(pages.serveCachedUI(w, r, ns, key), a.stored);
    if (!a.stored) continue;
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.aborted, a.damaged);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/javascript");
    EXPECT_EQ(w.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
    if (a.damaged) {
      EXPECT_LT(w.body.size(), a.body.size());
      continue;
    }
    EXPECT_EQ(w.body, a.body);
    // Whole in one send when it comes from memory, whatever its size.
    if (i < 6) {
      EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(a.body.size()));
    }
  }
  world.background.wait();
}

// The files the window asked for before the preparation reached them were
// read by their requests: they are left to the usual rule, and the rest is
// still read into memory.
TEST_F(PreparedApp, FilesARequestReadFirstAreLeftToIt) {
  testing::ServicesWorld& world = *world_;
  std::vector<std::string> keys;
  std::string page = "<html><head>";
  for (int i = 0; i < 8; ++i) {
    keys.push_back(std::string(kAssetPrefix) + "a" + std::to_string(i) + "-0123abcd.js");
    page += "<script src=\"" + keys.back() + "\"></script>";
    ASSERT_TRUE(world.store->Put(ns, store::Meta{keys.back(), 200, "text/javascript"},
                                 bytes(30000 + static_cast<std::size_t>(i))));
  }
  page += "</head></html>";
  ASSERT_TRUE(world.store->Put(ns, store::Meta{std::string(kShellKey), 200, "text/html"}, page));
  UIPages pages(*world.cfg, *world.store, *world.upstream, world.background, world.log());
  auto serve = [&](const std::string& key) {
    RecordingWriter w;
    http::Request r;
    r.method = "GET";
    r.path = key;
    EXPECT_TRUE(pages.serveCachedUI(w, r, ns, key));
    EXPECT_EQ(w.body, bytes(30000 + static_cast<std::size_t>(key[13] - '0')));
  };
  for (int i : {1, 2, 6}) serve(keys[i]);

  pages.prepareStored(2);
  world.background.wait();
  EXPECT_THAT(world.lines(),
              ::testing::Contains("app read from the store into memory (5 of 8 files)"));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(keys[i]);
    auto got = world.store->Get(ns, keys[i]);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body->InMemory().has_value(), i != 1 && i != 2 && i != 6);
    serve(keys[i]);
  }
}

// Stopped, it reads nothing into memory.
TEST_F(PreparedApp, EndsWithTheStop) {
  testing::ServicesWorld& world = *world_;
  const std::string key = std::string(kAssetPrefix) + "a-0123abcd.js";
  ASSERT_TRUE(world.store->Put(ns, store::Meta{std::string(kShellKey), 200, "text/html"},
                               "<script src=\"" + key + "\"></script>"));
  ASSERT_TRUE(world.store->Put(ns, store::Meta{key, 200, "text/javascript"}, bytes(1000)));

  Context stop = Context::Background().WithCancel();
  stop.Cancel();
  {
    TaskGroup stopped(stop);
    UIPages pages(*world.cfg, *world.store, *world.upstream, stopped, world.log());
    pages.prepareStored();
    stopped.wait();
  }
  auto got = world.store->Get(ns, key);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->body->InMemory().has_value());
  EXPECT_THAT(world.lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("memory"))));
}

}  // namespace
}  // namespace quillo::agent
