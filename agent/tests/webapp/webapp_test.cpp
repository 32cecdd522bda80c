// The web application's pages without a server: route pages and keys, the
// place of the desktop script, the asset names a warm-up follows.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/webapp/webapp.h"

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

}  // namespace
}  // namespace quillo::agent
