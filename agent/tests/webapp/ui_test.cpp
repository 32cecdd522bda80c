// Stored files of the web application as UIPages answers them: each whole
// with its stored type, its length announced when it fits one send, a longer
// one streamed, a HEAD without a body, and a body that fails its checks cut
// off so that it cannot look complete.
#include <string>

#include <gtest/gtest.h>

#include "agent/services/cache_layout.h"
#include "agent/webapp/ui.h"
#include "passthrough/services_world.h"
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

}  // namespace
}  // namespace quillo::agent
