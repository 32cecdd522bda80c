// The web application's pages without a server: route pages and keys, the
// place of the desktop script, the asset names a warm-up follows, and the
// embedded files under "/__desktop/".

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/desktop/web/embedded.h"
#include "agent/desktop/web/pages.h"
#include "agent/webapp/webapp.h"
#include "agent_test_util.h"

namespace quillo::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct RouteCase {
  const char* path;
  bool route;
};

TEST(RoutePage, LastElementWithoutDotIsARoute) {
  const RouteCase cases[] = {
      {"/app/", true},
      {"/app/ask", true},
      {"/app/documents/42/", true},
      {"/app/documents/42", true},
      {"/app/x.y/z", true},
      {"/app//", true},
      {"/app/favicon.ico", false},
      {"/app/assets/index-Ab12Cd.js", false},
      {"/app/assets/", false},  // under /app/assets/ nothing is a route
      {"/app/assets", true},    // not under "/app/assets/"
      {"/app/a.b/", false},     // trailing "/" removed first
      {"/api/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRoutePage(c.path), c.route) << c.path;
    EXPECT_EQ(uiKey(c.path), c.route ? "/app/" : c.path) << c.path;
  }
}

TEST(DesktopScript, GoesBeforeTheFirstExactHeadEnd) {
  EXPECT_EQ(kScriptTag.size(), 44u);
  struct Case {
    const char* page;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"<html><head><title>x</title></head><body></body></html>", "<html><head><title>x</title>",
       "</head><body></body></html>"},
      {"<head></head></head>", "<head>", "</head></head>"},
      // Letter case matters: "</HEAD>" is not the place, so the tag goes in front.
      {"<HEAD></HEAD><body>", "", "<HEAD></HEAD><body>"},
      {"", "", ""},
      {"plain text", "", "plain text"},
  };
  for (const auto& c : cases) {
    auto s = splitForScript(c.page);
    EXPECT_EQ(s.before, c.before) << c.page;
    EXPECT_EQ(s.after, c.after) << c.page;
  }
}

TEST(PageMarker, NamespaceAndSixteenHexDigitsOfTheHash) {
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(pageMarker("ui|http://s", "abc"), "ui|http://s|ba7816bf8f01cfea");
  EXPECT_NE(pageMarker("ui|a", "abc"), pageMarker("ui|b", "abc"));
}

std::vector<std::string> drain(AssetQueue& q) {
  std::vector<std::string> out;
  std::string n;
  while (q.next(n)) out.push_back(n);
  return out;
}

TEST(AssetNames, EveryMatchLeftmostFirstEachOnce) {
  AssetQueue q;
  q.scan(R"(<script src="/app/assets/index-Ab12Cd.js"></script>)"
         R"(<link href="/app/assets/index-Zz99_x-y.css">)"
         R"(url(inter-0123456789.woff2) url(inter-0123456789.woff2))"
         R"( logo-abcdef.svg img-abcdefg.png pic-abcdef.webp font-abcdef.woff)"
         // Too short a hash, an unknown extension, no dash, no word boundary.
         R"( a-abcde.js map-abcdef.map noDash.js x-abcdef.jsx)");
  EXPECT_THAT(drain(q), ElementsAre("index-Ab12Cd.js", "index-Zz99_x-y.css",
                                    "inter-0123456789.woff2", "logo-abcdef.svg", "img-abcdefg.png",
                                    "pic-abcdef.webp", "font-abcdef.woff"));
  // A later scan adds only new names.
  q.scan("index-Ab12Cd.js chunk-123456.js");
  EXPECT_THAT(drain(q), ElementsAre("chunk-123456.js"));
}

TEST(AssetNames, GreedyNamesJoinAcrossDots) {
  // The name may hold dots, so a run of names joined by "." is one match, as
  // a leftmost-first engine takes it.
  AssetQueue q;
  q.scan("a-abcdef.js.b-abcdef.js c-abcdef.css");
  EXPECT_THAT(drain(q), ElementsAre("a-abcdef.js.b-abcdef.js", "c-abcdef.css"));
}

TEST(AssetNames, StopsAtTheLimit) {
  std::string page;
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    std::string n = "asset" + std::to_string(i) + "-abcdef12.js";
    page += "<script src=\"/app/assets/" + n + "\"></script>\n";
    if (i < 400) want.push_back(n);
  }
  AssetQueue q;
  q.scan(page);
  EXPECT_EQ(q.seen(), 400u);
  EXPECT_THAT(drain(q), ElementsAreArray(want));
  q.scan("late-abcdef12.js");
  EXPECT_TRUE(drain(q).empty());
}

TEST(AssetNames, FourMiBOfNearMatchesEndsWithTheMatchAtTheEnd) {
  // A page that keeps almost matching: long runs of name characters and
  // dashes with no extension. A backtracking engine takes quadratic time on
  // it; this one scans it once.
  std::string page;
  while (page.size() < kPageLimit - 32) page += "a-abcdef-abcdef.";
  page += " last-abcdef.js";
  AssetQueue q;
  q.scan(page);
  EXPECT_THAT(drain(q), ElementsAre("last-abcdef.js"));
}

TEST(EmbeddedFiles, SortedAndFoundByName) {
  auto files = embeddedWebFiles();
  ASSERT_FALSE(files.empty());
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].name, files[i].name);
  // The code that serves the files lives beside them and is not one of them.
  for (const auto& f : files) {
    EXPECT_FALSE(f.name.ends_with(".cpp") || f.name.ends_with(".h")) << f.name;
  }
  for (const auto& f : files) {
    auto got = webFile(f.name);
    ASSERT_TRUE(got) << f.name;
    EXPECT_EQ(got->data(), f.bytes.data());
  }
  auto offline = webFile("offline.html");
  ASSERT_TRUE(offline);
  EXPECT_NE(offline->find("</html>"), std::string_view::npos);
  EXPECT_FALSE(webFile("offline.htm"));
  EXPECT_FALSE(webFile(""));
}

TEST(DesktopFiles, ContentTypeByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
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
  ASSERT_TRUE(desktopFile("offline.html"));
  EXPECT_EQ(desktopFile("offline.html")->contentType, "text/html; charset=utf-8");
  for (const char* name :
       {"/offline.html", "./offline.html", "../offline.html", "x/../offline.html", "offline.html/",
        "a//offline.html", ".", "..", "missing.js", "web", "OFFLINE.HTML"}) {
    EXPECT_FALSE(desktopFile(name)) << name;
  }
}

TEST(DesktopFiles, ServedWithTheirHeadersOrNotFound) {
  using testing::RecordingWriter;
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
