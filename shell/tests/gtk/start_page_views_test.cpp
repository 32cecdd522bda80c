// The start page's two views as the shell drives them (the URL's fragment),
// "Try again", and its language, in the real web view.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gtk/shell_window.h"

namespace quillo::shell {
namespace {

using testing::eval_sync;
using testing::screenshot;
using testing::wait_until;

// Moves the start page between its views by the URL's fragment and by its button, and reads the
// outcome back from the DOM as JSON text. The fixture's setup makes the window inside run(), so
// adjust() has to be called before it. Page handlers run on their own time, so the tests wait for
// a condition before they compare. The language fixtures set the environment before the platform
// is made.
const std::string kStart = "quillo://localhost/index.html";

// The state of the page as one JSON text: failed view shown, error text, the
// starting text, the button's label, language and direction.
std::string view_of(platform::Window& w) {
  // The page's JSON text is encoded once more on its way back, so the plain start page reads
  // "[false,true,\"\",0]" with the outer quotes. A failed evaluation gives "?", which equals no
  // such array.
  return eval_sync(w,
                   "JSON.stringify([!document.getElementById('failed').hidden,"
                   " !document.getElementById('starting').hidden,"
                   " document.getElementById('failed-text').textContent,"
                   " document.getElementById('failed-text').children.length])")
      .value_or("?");
}

TEST_F(MainWindowTest, TheFragmentChoosesTheView) {
  struct Case {
    const char* fragment;
    bool failed;
    const char* text;  // as JSON inside the array
  };
  // The rows run in one page, each from the view the row before it left: "#settings" has to bring
  // the starting view back after two errors. An empty message still counts as an error, and the
  // text is compared only in the rows that fail.
  const Case cases[] = {
      {"#error=the%20agent%20keeps%20stopping", true, "the agent keeps stopping"},
      {"#error=", true, ""},
      {"#settings", false, ""},
      {"#error=%D7%94%D7%A1%D7%95%D7%9B%D7%9F%20%E2%80%94%20x", true, "הסוכן — x"},
      {"#error=%3Cb%3Ebold%3C%2Fb%3E%20%26%20%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", true,
       "<b>bold</b> & <img src=x onerror=alert(1)>"},
  };
  run([&](platform::Window& w) {
    ASSERT_TRUE(wait_until(w, kStartPageLoaded));
    EXPECT_EQ(view_of(w), R"("[false,true,\"\",0]")");
    // The mark lives on the window object, which a reload would replace, so it is still there at
    // the end only if the page stayed.
    ASSERT_TRUE(eval_sync(w, "window.__load = 'first'; true"));
    for (const auto& c : cases) {
      ASSERT_TRUE(w.navigate(kStart + c.fragment));
      ASSERT_TRUE(wait_until(w, std::string("location.hash === '") + c.fragment + "'"))
          << c.fragment;
      // The fragment's change reaches the page's handler after the hash itself.
      ASSERT_TRUE(wait_until(w, std::string("!document.getElementById('failed').hidden === ") +
                                    (c.failed ? "true" : "false")))
          << c.fragment;
      if (c.failed) {
        auto text = eval_sync(w, "document.getElementById('failed-text').textContent");
        ASSERT_TRUE(text);
        // dump() quotes and escapes the text as JSON but leaves Hebrew letters as UTF-8, the form
        // in which the page's value is expected.
        auto want = nlohmann::json(c.text).dump();
        EXPECT_EQ(*text, want) << c.fragment;
        // Parsed as markup, the last row would leave elements here, such as a b and an img; as
        // text it leaves none.
        EXPECT_EQ(
            eval_sync(w, "document.getElementById('failed-text').children.length").value_or(""),
            "0")
            << "markup must stay text: " << c.fragment;
      }
    }
    // Every change came without a reload.
    EXPECT_EQ(eval_sync(w, "window.__load").value_or(""), R"("first")");
  });
}

TEST_F(MainWindowTest, TryAgainDropsTheFragmentShowsTheSpinnerAndCallsOnce) {
  record_commands();
  // The window opens with the error already in its URL, so the failed view comes from the first
  // load and not from a later change of the fragment.
  adjust([](platform::WindowSettings& s) {
    s.url = kStart + "#error=the%20agent%20keeps%20stopping";
  });
  run([&](platform::Window& w) {
    ASSERT_TRUE(wait_until(w,
                           "document.readyState === 'complete' && "
                           "!document.getElementById('failed').hidden"));
    ASSERT_TRUE(eval_sync(w, "document.getElementById('retry').click(); true"));
    ASSERT_TRUE(wait_until(w, "!document.getElementById('starting').hidden"));
    // The exact URL shows that the "#" is gone too; merely emptying the hash would leave it at the
    // end.
    EXPECT_EQ(eval_sync(w, "location.href").value_or(""), "\"" + kStart + "\"");
    EXPECT_EQ(eval_sync(w, "document.getElementById('failed').hidden").value_or(""), "true");
    // One round trip more, so a second call would have arrived.
    ASSERT_TRUE(eval_sync(w, "1"));
    EXPECT_EQ(calls().size(), 1u);
    // A scripted click works although the button's view is hidden now. The count of two shows that
    // the first click did not use the button up.
    ASSERT_TRUE(eval_sync(w, "document.getElementById('retry').click(); true"));
    ASSERT_TRUE(eval_sync(w, "1"));
    EXPECT_EQ(calls().size(), 2u);
  });
}

// The web view's language follows the user's first preferred language.
class HebrewStartPageTest : public MainWindowTest {
 protected:
  // The variables have to be set before the base SetUp makes the platform. They stay set in this
  // process afterwards, so a test that depends on the language sets its own.
  void SetUp() override {
    ::setenv("LANGUAGE", "he_IL:en_US", 1);
    ::setenv("LANG", "he_IL.UTF-8", 1);
    MainWindowTest::SetUp();
  }
};

TEST_F(HebrewStartPageTest, HebrewTextsRightToLeft) {
  adjust([](platform::WindowSettings& s) {
    s.url = kStart + "#error=the%20agent%20keeps%20stopping";
  });
  run([&](platform::Window& w) {
    ASSERT_TRUE(wait_until(w, kStartPageLoaded));
    // Only the language part is compared, so both "he" and "he-IL" pass.
    EXPECT_EQ(eval_sync(w, "navigator.language.toLowerCase().slice(0, 2)").value_or(""), R"("he")");
    EXPECT_EQ(eval_sync(w, "document.documentElement.lang + '|' + document.documentElement.dir")
                  .value_or(""),
              R"("he|rtl")");
    EXPECT_EQ(eval_sync(w, "document.getElementById('failed-title').textContent").value_or(""),
              R"("Quillo לא הצליח להיפתח")");
    EXPECT_EQ(eval_sync(w, "document.getElementById('retry').textContent").value_or(""),
              R"("ניסיון נוסף")");
    EXPECT_EQ(eval_sync(w, "document.getElementById('starting-text').textContent").value_or(""),
              R"("Quillo נפתח…")");
    // The error text comes from the shell in English and stays so.
    EXPECT_EQ(eval_sync(w, "document.getElementById('failed-text').textContent").value_or(""),
              R"("the agent keeps stopping")");
    ASSERT_TRUE(testing::wait_painted(w));
    EXPECT_NE(screenshot("Quillo", "start-page-error-hebrew"), "");
  });
}

class EnglishStartPageTest : public MainWindowTest {
 protected:
  void SetUp() override {
    ::setenv("LANGUAGE", "en_US", 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    MainWindowTest::SetUp();
  }
};

TEST_F(EnglishStartPageTest, EnglishTextsLeftToRight) {
  run([&](platform::Window& w) {
    ASSERT_TRUE(wait_until(w, kStartPageLoaded));
    // Nothing follows the bar because the English page sets no direction, and left to right is
    // what HTML does without one.
    EXPECT_EQ(eval_sync(w, "document.documentElement.lang + '|' + document.documentElement.dir")
                  .value_or(""),
              R"("en|")");
    EXPECT_EQ(eval_sync(w, "document.getElementById('starting-text').textContent").value_or(""),
              R"("Starting Quillo…")");
  });
}

}  // namespace
}  // namespace quillo::shell
