// The main window's navigation policy, new windows, downloads and the two
// operations that bring the window forward, against the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "logic/shell_fixture.h"
#include "window/main_window.h"

namespace quillo::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Starts the shell before each test, so the bodies can use app, fake and window at once. Tests
// choose the agent's port with set_port; 0 stands for an agent that isn't ready.
class NavigationTest : public ShellFixture {
 protected:
  void SetUp() override { start(); }
};

// Each URL has two results to check: the return value says whether the window may load it, and the
// fake opener's list says whether it was handed to the system. Refused web, mail and phone links
// go outside; other refused schemes are dropped without a trace.
TEST_F(NavigationTest, NavigationsLoadOrGoOutside) {
  struct Case {
    std::uint16_t port;
    std::string url;
    bool allowed;
    bool opened_outside;
  };
  const Case cases[] = {
      {800, "http://127.0.0.1:800/app/", true, false},
      {800, "http://127.0.0.1:800/__desktop/#settings", true, false},
      {800, "http://127.0.0.1:800/app/ask?q=x#y", true, false},
      {800, "http://localhost:800/app/", false, true},
      {800, "http://[::1]:800/app/", false, true},
      {800, "https://127.0.0.1:800/", false, true},
      {800, "http://127.0.0.1/app/", false, true},     // no port
      {800, "http://127.0.0.1:80/app/", false, true},  // another port
      {800, "http://127.0.0.1:8000/app/", false, true},
      {0, "http://127.0.0.1:800/app/", false, true},  // the agent is not ready
      {0, "http://127.0.0.1:0/app/", false, true},
      {800, "https://app.quillo.example/docs", false, true},
      {800, "http://ipc.localhost/retry_agent", false, true},
      {800, "mailto:someone@example.com", false, true},
      {800, "tel:+972-3-555-0100", false, true},
      {800, "file:///etc/passwd", false, false},
      {800, "ftp://example.com/file", false, false},
      {800, "javascript:alert(1)", false, false},
      {800, "not a url", false, false},
      // The window never shows a page of local content, nor the app's own
      // pages at a page's wish.
      {800, "data:text/html,<p>x</p>", false, false},
      {800, "blob:http://127.0.0.1:800/4f1c-9a", false, false},
      {800, "about:blank", false, false},
      {0, "about:blank", false, false},
      {0, "quillo://localhost/index.html", false, false},
      {0, "quillo://localhost/index.html#error=boom", false, false},
      {800, "quillo://localhost.evil/", false, false},
      {800, "quillo://localhost:99/index.html", false, false},
  };
  for (const auto& c : cases) {
    set_port(c.port);
    fake.clock_.advance(std::chrono::seconds(1));  // no limit on the links opened here
    // The opener's list grows through the whole loop, so each row is judged by what it adds.
    auto before = fake.opener_fake.opened().size();
    EXPECT_EQ(allow_navigation(app, c.url), c.allowed) << c.url << " port " << c.port;
    auto opened = fake.opener_fake.opened();
    if (c.opened_outside) {
      // Stops here if nothing was added, since back() would then show an earlier row's link or
      // read an empty list.
      ASSERT_EQ(opened.size(), before + 1) << c.url;
      EXPECT_EQ(opened.back(), c.url);
    } else {
      EXPECT_EQ(opened.size(), before) << c.url;
    }
  }
  // Dropped schemes leave no record; only failures of the opener do.
  EXPECT_THAT(records(platform::Level::Warn), IsEmpty());
}

// The fuller overload also knows which frame navigates and, in the last field, whether the shell
// itself asked for the load. Rows that leave that field out count as the page's own wish, which is
// why the same start page URL is refused in one row and allowed in another.
TEST_F(NavigationTest, FramesAndTheShellsOwnLoads) {
  using Frame = platform::Navigation::Frame;
  struct Case {
    std::uint16_t port;
    platform::Navigation navigation;
    bool allowed;
    bool opened_outside;
  };
  // An unknown frame gets the milder answer of both kinds: about:blank loads as it would in a
  // subframe, and an outside link is opened as it would be for the top page. A known subframe
  // never opens anything, so an embedded page can't send links to the system.
  const Case cases[] = {
      // A frame: agent URLs and local content load, anything else is refused
      // without opening anything.
      {800, {"http://127.0.0.1:800/app/preview", Frame::Sub}, true, false},
      {800, {"about:blank", Frame::Sub}, true, false},
      {800, {"about:srcdoc", Frame::Sub}, true, false},
      {800, {"data:text/html,<p>x</p>", Frame::Sub}, true, false},
      {800, {"blob:http://127.0.0.1:800/4f1c-9a", Frame::Sub}, true, false},
      {800, {"https://ads.example/frame", Frame::Sub}, false, false},
      {800, {"mailto:a@example.com", Frame::Sub}, false, false},
      {0, {"http://127.0.0.1:800/app/", Frame::Sub}, false, false},
      {800, {"quillo://localhost/index.html#error=boom", Frame::Sub}, false, false},
      // Not known yet: local content may be a frame's, a link may be the window's.
      {800, {"about:blank", Frame::Unknown}, true, false},
      {800, {"blob:http://127.0.0.1:800/4f1c-9a", Frame::Unknown}, true, false},
      {800, {"https://example.com/help", Frame::Unknown}, false, true},
      {800, {"quillo://localhost/index.html", Frame::Unknown}, false, false},
      // The shell's own loads: its start page with its error, and agent paths.
      {0, {"quillo://localhost/index.html", Frame::Unknown, true}, true, false},
      {0, {"quillo://localhost/index.html#error=the%20agent", Frame::Top, true}, true, false},
      {800, {"http://127.0.0.1:800/app/ask", Frame::Unknown, true}, true, false},
  };
  for (const auto& c : cases) {
    set_port(c.port);
    fake.clock_.advance(std::chrono::seconds(1));
    auto before = fake.opener_fake.opened().size();
    EXPECT_EQ(allow_navigation(app, c.navigation), c.allowed) << c.navigation.url;
    EXPECT_EQ(fake.opener_fake.opened().size(), before + (c.opened_outside ? 1 : 0))
        << c.navigation.url;
  }
}

// Navigations and new windows draw on one shared allowance of outside opens, here three a second
// on the fake clock. What goes over it is dropped, not queued for later.
TEST_F(NavigationTest, APageThatNavigatesInALoopOpensAFewLinksASecond) {
  set_port(800);
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) {
      EXPECT_FALSE(window->page_navigates("https://example.com/" + std::to_string(i)));
      window->page_opens_window("https://example.com/w" + std::to_string(i));
    }
  };
  // 15 rounds make 30 attempts. "0", "w0" and "1" use up the allowance, and "w1" is the first to
  // be dropped.
  burst(15);
  EXPECT_EQ(fake.opener_fake.opened(),
            (std::vector<std::string>{"https://example.com/0", "https://example.com/w0",
                                      "https://example.com/1"}));
  // A second later a few more go out, and the window's own pages still load.
  fake.clock_.advance(std::chrono::milliseconds(999));
  // At 999 ms the first three opens still count, so both attempts are dropped.
  burst(1);
  EXPECT_EQ(fake.opener_fake.opened().size(), kOutsideOpensPerSecond);
  // Now exactly 1000 ms have passed and the full allowance is back: 3 + 3 = 6 opens in total. The
  // attempts dropped at 999 ms didn't put this off.
  fake.clock_.advance(std::chrono::milliseconds(1));
  burst(15);
  EXPECT_EQ(fake.opener_fake.opened().size(), 2 * kOutsideOpensPerSecond);
  // The allowance is used up again at this point, yet an agent page still loads: the limit covers
  // only what goes outside.
  EXPECT_TRUE(window->page_navigates("http://127.0.0.1:800/app/"));
  EXPECT_THAT(records(platform::Level::Warn), IsEmpty());
}

// The window's answer doesn't depend on the opener's success: the navigation is refused either way
// and the current page stays.
TEST_F(NavigationTest, ARefusedNavigationKeepsThePageAndAFailingOpenerIsOneWarning) {
  set_port(800);
  // Puts a known page in the window first, so that there is a URL to be kept.
  ASSERT_TRUE(window->page_navigates("http://127.0.0.1:800/app/"));
  fake.opener_fake.fail = "no handler for https";
  EXPECT_FALSE(window->page_navigates("https://example.com/"));
  EXPECT_EQ(window->url(), "http://127.0.0.1:800/app/");
  auto warnings = records(platform::Level::Warn);
  // The warning carries the opener's reason but not the link itself.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quillo_desktop_lib");
  EXPECT_EQ(warnings[0].message, "couldn't open a link outside: no handler for https");
}

// A page's wish for a new window ends in one of three ways: an agent URL loads in the main window,
// an outside link goes to the opener, and the rest is dropped.
TEST_F(NavigationTest, NewWindowsNeverOpen) {
  struct Case {
    std::uint16_t port;
    std::string url;
    std::vector<std::string> loaded;  // in the main window
    std::vector<std::string> outside;
  };
  // The first two rows use the same URL. With the agent ready it loads in the window; with port 0
  // it is just another web link and goes outside.
  const Case cases[] = {
      {800, "http://127.0.0.1:800/app/doc/7", {"http://127.0.0.1:800/app/doc/7"}, {}},
      {0, "http://127.0.0.1:800/app/doc/7", {}, {"http://127.0.0.1:800/app/doc/7"}},
      {800, "https://example.com/help", {}, {"https://example.com/help"}},
      {800, "mailto:a@example.com", {}, {"mailto:a@example.com"}},
      {800, "about:blank", {}, {}},
      {800, "", {}, {}},
      {800, "file:///tmp/x.pdf", {}, {}},
      {800, "javascript:void(0)", {}, {}},
  };
  for (const auto& c : cases) {
    set_port(c.port);
    // A full second between rows keeps the limit on outside opens from deciding any of them.
    fake.clock_.advance(std::chrono::seconds(1));
    auto loads = window->navigations().size();
    auto opened = fake.opener_fake.opened().size();
    window->page_opens_window(c.url);
    auto n = window->navigations();
    auto o = fake.opener_fake.opened();
    // Compares only the tail that this row added, so an empty expected list means that nothing new
    // was loaded.
    EXPECT_EQ(std::vector<std::string>(n.begin() + static_cast<long>(loads), n.end()), c.loaded)
        << c.url;
    EXPECT_EQ(std::vector<std::string>(o.begin() + static_cast<long>(opened), o.end()), c.outside)
        << c.url;
  }
  // The window registered as "main" is still the same object, so none of the rows replaced it.
  EXPECT_EQ(fake.fake_window("main"), window);
}

// With the window gone, the three operations must return quietly. The URL and path would load in a
// live window at this port, so the empty lists come from the missing window and not from a
// refusal.
TEST_F(NavigationTest, WithoutTheMainWindowNothingHappens) {
  set_port(800);
  // The lock is a temporary that ends with this statement, so it is free again when the close
  // handler runs.
  app.agent_state().lock()->quitting = true;
  ASSERT_TRUE(window->user_closes());
  ASSERT_FALSE(app.main_window());
  route_new_window(app, "http://127.0.0.1:800/app/");
  show_main_window(app);
  show_app_path(app, "/app/ask");
  EXPECT_THAT(window->navigations(), IsEmpty());
  EXPECT_THAT(window->scripts(), IsEmpty());
  EXPECT_THAT(fake.opener_fake.opened(), IsEmpty());
}

// Only the start of a load sets last_url. The entry page's load here ends at /app/ with no start
// of its own, so the entry URL stays remembered.
TEST_F(NavigationTest, EveryPageStartIsRemembered) {
  window->page_load("quillo://localhost/index.html", platform::PageLoad::Started);
  EXPECT_EQ(app.agent_state().lock()->last_url, "quillo://localhost/index.html");
  window->page_load("http://127.0.0.1:800/__desktop/enter?k=x&to=%2Fapp%2F",
                    platform::PageLoad::Started);
  window->page_load("http://127.0.0.1:800/__desktop/enter?k=x&to=%2Fapp%2F",
                    platform::PageLoad::Finished);
  window->page_load("http://127.0.0.1:800/app/", platform::PageLoad::Finished);
  EXPECT_EQ(app.agent_state().lock()->last_url,
            "http://127.0.0.1:800/__desktop/enter?k=x&to=%2Fapp%2F");
}

// Asking for a download is allowed and logs nothing; its end logs one line. That line leaves out
// the query and fragment, where a token may be, and the user, password and host.
TEST_F(NavigationTest, DownloadsAreAllowedAndLoggedByPathOnly) {
  using K = platform::DownloadEvent::Kind;
  EXPECT_TRUE(window->download({K::Requested, "http://127.0.0.1:800/files/report.pdf?token=t"}));
  EXPECT_THAT(records(platform::Level::Info), IsEmpty());
  struct Case {
    std::string url;
    bool succeeded;
    std::string line;
  };
  // The logged text is the URL's path, with percent escapes left as they are. A blob: URL has no
  // path of its own, so what follows "blob:" is shown. For data: the text stops at the first
  // comma, which gives an empty name for "data:,plain", and 300 characters are cut to 100.
  const Case cases[] = {
      {"http://127.0.0.1:800/files/report.pdf?token=secret#p2", true,
       "download saved (/files/report.pdf)"},
      {"http://127.0.0.1:800/files/report.pdf?token=secret", false,
       "download failed (/files/report.pdf)"},
      {"https://user:pw@example.com/a%20b/c.txt", true, "download saved (/a%20b/c.txt)"},
      {"blob:http://127.0.0.1:800/9e1d", true, "download saved (http://127.0.0.1:800/9e1d)"},
      // The payload of a data: URL stays out of the log.
      {"data:text/csv;charset=utf-8,secret%0Arow,2", true,
       "download saved (text/csv;charset=utf-8)"},
      {"data:,plain", true, "download saved ()"},
      {"data:" + std::string(300, 'x'), true, "download saved (" + std::string(100, 'x') + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(window->download({K::Finished, c.url, c.succeeded}));
    auto infos = records(platform::Level::Info);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().message, c.line);
    EXPECT_EQ(infos.back().target, "quillo_desktop_lib");
  }
  // Below Info nothing is written, and the download still goes on.
  fake.log.level_ = platform::Level::Warn;
  // Counts records of every level, so a line moved to another level would be noticed too.
  auto before = fake.log.records().size();
  EXPECT_TRUE(window->download({K::Finished, "http://127.0.0.1:800/x", true}));
  EXPECT_EQ(fake.log.records().size(), before);
}

// Starts minimized and hidden, so that each of the first two steps has a state to undo.
TEST_F(NavigationTest, ShowMainWindowRestoresShowsAndFocusesInThatOrder) {
  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(window->hide());
  auto before = window->calls().size();
  show_main_window(app);
  auto calls = window->calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              ElementsAre("unminimize", "show", "set_focus"));
  EXPECT_TRUE(window->visible());
  EXPECT_FALSE(window->minimized());
  EXPECT_TRUE(window->focused());
  // Failures are ignored: every step is still tried.
  window->fail_operations("gone");
  // The fake records a call even when it is set to fail, so three more calls mean that no failure
  // ended the sequence early.
  before = window->calls().size();
  show_main_window(app);
  EXPECT_EQ(window->calls().size(), before + 3);
}

// If the last page start was under /app/ on the current port and the target is under /app/ too,
// the page moves by script and keeps its state. Otherwise the target is loaded in full, and with
// no agent the window is only shown.
TEST_F(NavigationTest, AppPathsMoveInAppOrLoadInFull) {
  struct Case {
    std::uint16_t port;
    std::string page;  // the last page start
    std::string path;
    std::string script;  // expected in-app move, or ""
    std::string load;    // expected full load, or ""
  };
  // pushState changes the address without loading and fires no popstate itself, so the script
  // sends that event for the page to react to.
  const std::string move_ask =
      "history.pushState(null, '', \"/app/ask\"); dispatchEvent(new PopStateEvent('popstate'));";
  // The page must lie under "/app/" with its slash: "/app" alone leads to a full load. The
  // settings page needs a full load in both directions.
  const Case cases[] = {
      {800, "http://127.0.0.1:800/app/", "/app/ask", move_ask, ""},
      {800, "http://127.0.0.1:800/app/documents?x=1", "/app/ask", move_ask, ""},
      {800, "http://127.0.0.1:800/app/", "/__desktop/#settings", "",
       "http://127.0.0.1:800/__desktop/#settings"},
      {800, "http://127.0.0.1:800/__desktop/#settings", "/app/ask", "",
       "http://127.0.0.1:800/app/ask"},
      {800, "quillo://localhost/index.html", "/app/ask", "", "http://127.0.0.1:800/app/ask"},
      {800, "http://127.0.0.1:800/app", "/app/ask", "", "http://127.0.0.1:800/app/ask"},
      // A page of an agent that ran on another port counts as no agent page.
      {800, "http://127.0.0.1:801/app/", "/app/ask", "", "http://127.0.0.1:800/app/ask"},
      {800, "", "/app/ask", "", "http://127.0.0.1:800/app/ask"},
      {0, "http://127.0.0.1:800/app/", "/app/ask", "", ""},
  };
  for (const auto& c : cases) {
    set_port(c.port);
    // Set directly in place of a page load; an empty page stands for no page start so far.
    app.agent_state().lock()->last_url =
        c.page.empty() ? std::nullopt : std::optional<std::string>(c.page);
    // Hidden again for each row, so the visibility check proves that this call showed the window,
    // even in the row without an agent.
    ASSERT_TRUE(window->hide());
    auto scripts = window->scripts().size();
    auto loads = window->navigations().size();
    show_app_path(app, c.path);
    EXPECT_TRUE(window->visible()) << c.page << " " << c.path;
    auto s = window->scripts();
    auto n = window->navigations();
    EXPECT_EQ(s.size() > scripts ? s.back() : "", c.script) << c.page << " " << c.path;
    EXPECT_EQ(n.size() > loads ? n.back() : "", c.load) << c.page << " " << c.path;
    // At most one script or load is added, so a row can't move in the app and load as well.
    EXPECT_LE(s.size() + n.size(), scripts + loads + 1);
  }
}

TEST_F(NavigationTest, TheInAppScriptQuotesThePath) {
  // The path as a JSON string: the script reads it back as the same text,
  // whatever it holds (invalid UTF-8 becomes U+FFFD).
  struct Case {
    std::string text;
    std::string literal;
  };
  // Angle brackets and the ampersand are escaped too, as are U+2028 and U+2029, while DEL, Hebrew
  // letters and combining marks pass unchanged. The row with a zero byte gives its length, 3,
  // because a plain C string would end after "a".
  const Case cases[] = {
      {"/app/ask", R"("/app/ask")"},
      {"/__desktop/#settings", R"("/__desktop/#settings")"},
      {"/app/it's", R"("/app/it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x7f", "\"\\u0001\x7f\""},
      {"/app/שאלה", "\"/app/שאלה\""},
      {"e\u0301", "\"e\u0301\""},                              // a combining mark
      {"a\u200bb\u2028\u2029", "\"a\u200bb\\u2028\\u2029\""},  // line ends of scripts
      {"</script>&", R"("\u003c/script\u003e\u0026")"},
      {"\xff", "\"\uFFFD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_app_move_script(c.text), "history.pushState(null, '', " + c.literal +
                                              "); dispatchEvent(new PopStateEvent('popstate'));")
        << c.text;
    // Reads the expected literal back as JSON, which checks the table itself: an escape written
    // wrongly above would not return the original text. The invalid byte is compared in its
    // replaced form.
    auto read = ParseJSON(c.literal);
    ASSERT_TRUE(read) << c.literal;
    EXPECT_EQ(read->get<std::string>(), ToValidUTF8(c.text));
  }
}

}  // namespace
}  // namespace quillo::shell
