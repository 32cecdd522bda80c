// The embedded files under "/__desktop/": found by name, typed by extension,
// served with their headers.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/desktop/web/embedded.h"
#include "agent/desktop/web/pages.h"
#include "support/recording.h"

namespace quillo::agent {
namespace {

// A lookup must hand back the embedded bytes of exactly the file asked for, and miss on a name
// that is only close.
TEST(EmbeddedFiles, SortedAndFoundByName) {
  auto files = embeddedWebFiles();
  ASSERT_FALSE(files.empty());
  // Strictly less, so two files under one name fail here as well as two out of order.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].name, files[i].name);
  // The code that serves the files lives beside them and is not one of them.
  for (const auto& f : files) {
    EXPECT_FALSE(f.name.ends_with(".cpp") || f.name.ends_with(".h")) << f.name;
  }
  for (const auto& f : files) {
    auto got = webFile(f.name);
    ASSERT_TRUE(got) << f.name;
    // Compares addresses, not text: the lookup has to return a view of the embedded bytes
    // themselves and not a copy.
    EXPECT_EQ(got->data(), f.bytes.data());
  }
  auto offline = webFile("offline.html");
  ASSERT_TRUE(offline);
  EXPECT_NE(offline->find("</html>"), std::string_view::npos);
  // A name one letter short and the empty name must both miss, so neither a prefix match nor a
  // default page can slip in.
  EXPECT_FALSE(webFile("offline.htm"));
  EXPECT_FALSE(webFile(""));
}

TEST(DesktopFiles, ContentTypeByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // The last two cases hold the rule for other extensions: the type is empty, not a guess such as
  // plain text.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"desktop.js", "text/javascript; charset=utf-8"},
      {"theme.js", "text/javascript; charset=utf-8"},
      {"desktop.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"notes.txt", ""},
      {"archive.json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopContentType(c.name), c.type) << c.name;
}

TEST(DesktopFiles, NamesOutsideTheSetAreNotFound) {
  // The plain name has to be found first, or the misses below would prove nothing.
  ASSERT_TRUE(desktopFile("offline.html"));
  EXPECT_EQ(desktopFile("offline.html")->contentType, "text/html; charset=utf-8");
  // Names are matched as they stand. "x/../offline.html" would be a hit if dot segments were
  // resolved, "offline.html/" if slashes were trimmed, and "OFFLINE.HTML" if case were ignored.
  for (const char* name :
       {"/offline.html", "./offline.html", "../offline.html", "x/../offline.html", "offline.html/",
        "a//offline.html", ".", "..", "missing.js", "web", "OFFLINE.HTML"}) {
    EXPECT_FALSE(desktopFile(name)) << name;
  }
}

TEST(DesktopFiles, ServedWithTheirHeadersOrNotFound) {
  using quillo::testing::RecordingWriter;
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/__desktop/offline.html", 200},
      {"POST", "/__desktop/offline.html", 200},  // the method is not checked
      {"GET", "/__desktop/nothing.js", 404},
      {"GET", "/__desktop/a//b", 404},
  };
  for (const auto& c : cases) {
    // A new writer for each case, so headers of an earlier answer cannot satisfy the checks of a
    // later one.
    RecordingWriter w;
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    handleDesktopPage(w, r);
    EXPECT_EQ(w.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(w.body, *webFile("offline.html"));
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(w.headers.Get("Cache-Control"), "no-cache");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.headers.Get("Content-Security-Policy"), "frame-ancestors 'self'");
    } else {
      EXPECT_EQ(w.body, "404 page not found\n");
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace quillo::agent
