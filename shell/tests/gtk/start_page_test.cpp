// The main window on the real platform: the start page as it is served and
// shown, its two views, the command bridge and who may use it.
#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gtk/shell_window.h"

namespace quillo::shell {
namespace {

using testing::eval_sync;
using testing::PageServer;
using testing::screenshot;
using testing::wait_until;

// Calls `command` through the page's bridge; the outcome as JSON:
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string invoke_from_page(platform::Window& w, const std::string& command) {
  // invoke() gives a promise, so its outcome is parked in window.__r and polled for. Setting it to
  // null first keeps an earlier call's outcome from passing as this one's, and the closing "true"
  // gives the script a plain value. The command is pasted between single quotes, so it must hold
  // no quote or backslash.
  auto started = eval_sync(w, "window.__r = null; window.__QUILLO_IPC__.invoke('" + command +
                                  "').then(v => { window.__r = {ok: true, value: v}; }, "
                                  "e => { window.__r = {ok: false, error: e.message}; }); true");
  if (!started) return started.error().Text();
  // A refused call ends the wait as well, since its outcome is an object too.
  if (!wait_until(w, "window.__r")) return "no answer";
  // The text is encoded twice, by the page and again on its way back, hence the escaped quotes in
  // the expected values.
  return eval_sync(w, "JSON.stringify(window.__r)").value_or("?");
}

TEST_F(MainWindowTest, OpensOnTheStartPageCentredAndShowsBothViews) {
  run([&](platform::Window& w) {
    // A blank page can be complete too; the element shows that it is the start page.
    ASSERT_TRUE(
        wait_until(w, "document.readyState === 'complete' && document.getElementById('starting')"))
        << eval_sync(w, "document.documentElement.outerHTML").value_or("?");
    EXPECT_EQ(w.url(), "quillo://localhost/index.html");
    EXPECT_EQ(eval_sync(w, "document.title").value_or(""), "\"Quillo\"");
    EXPECT_EQ(eval_sync(w, "document.getElementById('starting').hidden").value_or(""), "false");
    EXPECT_EQ(eval_sync(w, "document.getElementById('failed').hidden").value_or(""), "true");
    auto g = geometry(w);
    ASSERT_TRUE(g);
    // The position below follows from this size: (1920 - 1280) / 2 = 320 and (1080 - 820) / 2 =
    // 130.
    EXPECT_EQ(g->inner_size, (platform::Size{1280, 820}));
    // Centred on the 1920 x 1080 screen of the test's X server.
    EXPECT_EQ(g->position, (platform::Position{320, 130}));
    ASSERT_TRUE(testing::wait_painted(w));
    EXPECT_NE(screenshot("Quillo", "start-page-starting"), "");

    // Only the fragment differs from the page already shown, so the page switches its view itself,
    // and the wait below gives it time to.
    ASSERT_TRUE(w.navigate("quillo://localhost/index.html#error=the%20agent%20keeps%20stopping"));
    ASSERT_TRUE(wait_until(w, "!document.getElementById('failed').hidden"));
    EXPECT_EQ(eval_sync(w, "document.getElementById('failed-text').textContent").value_or(""),
              "\"the agent keeps stopping\"");
    ASSERT_TRUE(testing::wait_painted(w));
    EXPECT_NE(screenshot("Quillo", "start-page-error"), "");
  });
}

TEST_F(MainWindowTest, TheStartPageMayCallRetryAgentAndNothingElse) {
  // The recorder answers retry_agent with null, which is the value the page's promise then
  // resolves to.
  record_commands();
  run([&](platform::Window& w) {
    ASSERT_TRUE(wait_until(w, "document.readyState === 'complete' && window.__QUILLO_IPC__"));
    EXPECT_EQ(invoke_from_page(w, "retry_agent"), R"("{\"ok\":true,\"value\":null}")");
    for (const char* other : {"plugin:window|close", "plugin:event|listen", "open"}) {
      EXPECT_EQ(invoke_from_page(w, other), std::string(R"("{\"ok\":false,\"error\":\"command )") +
                                                other + R"( not allowed\"}")");
    }
    auto seen = calls();
    // Four commands were sent and one arrived: the other three were refused before the handler saw
    // them.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].command, "retry_agent");
    EXPECT_EQ(seen[0].window_label, "main");
    EXPECT_EQ(seen[0].page_url, "quillo://localhost/index.html");
  });
}

TEST_F(MainWindowTest, APageOfTheAgentsOriginInMainCannotReachTheBridge) {
  // The page looks for both objects while it is being parsed, then sends the call event itself.
  // Its reply listener is added first, so that even an immediate answer would be noticed.
  PageServer agent(R"(<!doctype html><title>Agent page</title><script>
    window.__seen = typeof window.__QUILLO_IPC__ + '|' +
        typeof (window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.quillo);
    document.addEventListener('quillo-ipc-reply', (e) => { window.__reply = e.detail; });
    document.dispatchEvent(new CustomEvent('quillo-ipc-call',
        { detail: JSON.stringify({ id: 1, cmd: 'retry_agent', args: {} }) }));
  </script>)");
  record_commands();
  // This test is about the bridge, not the navigation policy.
  adjust([](platform::WindowSettings& s) { s.hooks.on_navigation = nullptr; });
  run([&](platform::Window& w) {
    std::string url = "http://127.0.0.1:" + std::to_string(agent.port()) + "/app/";
    // The bridge is there on the start page first, so its absence later comes from the page that
    // replaced it.
    ASSERT_TRUE(wait_until(w, "document.readyState === 'complete' && window.__QUILLO_IPC__"));
    ASSERT_TRUE(w.navigate(url));
    ASSERT_TRUE(wait_until(w, "location.port === '" + std::to_string(agent.port()) +
                                  "' && document.readyState === 'complete'"));
    // The second half is "undefined" whether window.webkit, its handlers or the one named quillo
    // is missing.
    EXPECT_EQ(eval_sync(w, "window.__seen").value_or(""), R"("undefined|undefined")");
    // A round trip later no answer has come to the forged call.
    EXPECT_EQ(eval_sync(w, "typeof window.__reply").value_or(""), R"("undefined")");
    EXPECT_TRUE(calls().empty());
  });
}

}  // namespace
}  // namespace quillo::shell
