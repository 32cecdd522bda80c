// The main window on the real platform: the start page as it is served and
// shown, its two views, the command bridge and who may use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gtk/shell_window.h"

namespace quillo::shell {
namespace {

using testing::eval_sync;
using testing::screenshot;
using testing::wait_until;

// One page on 127.0.0.1 at a port of the system's choice, like the agent's.
class PageServer {
 public:
  explicit PageServer(std::string html) : html_(std::move(html)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
          "Connection: close\r\nContent-Length: " +
          std::to_string(html_.size()) + "\r\n\r\n" + html_;
      (void)::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  std::string html_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Calls `command` through the page's bridge; the outcome as JSON:
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string invoke_from_page(platform::Window& w, const std::string& command) {
  auto started = eval_sync(w, "window.__r = null; window.__QUILLO_IPC__.invoke('" + command +
                                  "').then(v => { window.__r = {ok: true, value: v}; }, "
                                  "e => { window.__r = {ok: false, error: e.message}; }); true");
  if (!started) return started.error().Text();
  if (!wait_until(w, "window.__r")) return "no answer";
  return eval_sync(w, "JSON.stringify(window.__r)").value_or("?");
}

TEST_F(MainWindowTest, OpensOnTheStartPageCentredAndShowsBothViews) {
  run([&](platform::Window& w) {
    ASSERT_TRUE(
        wait_until(w, "document.readyState === 'complete' && document.getElementById('starting')"))
        << eval_sync(w, "document.documentElement.outerHTML").value_or("?");
    EXPECT_EQ(w.url(), "quillo://localhost/index.html");
    EXPECT_EQ(eval_sync(w, "document.title").value_or(""), "\"Quillo\"");
    EXPECT_EQ(eval_sync(w, "document.getElementById('starting').hidden").value_or(""), "false");
    EXPECT_EQ(eval_sync(w, "document.getElementById('failed').hidden").value_or(""), "true");
    auto g = geometry(w);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->inner_size, (platform::Size{1280, 820}));
    // Centred on the 1920 x 1080 screen of the test's X server.
    EXPECT_EQ(g->position, (platform::Position{320, 130}));
    ASSERT_TRUE(testing::wait_painted(w));
    EXPECT_NE(screenshot("Quillo", "start-page-starting"), "");

    ASSERT_TRUE(w.navigate("quillo://localhost/index.html#error=the%20agent%20keeps%20stopping"));
    ASSERT_TRUE(wait_until(w, "!document.getElementById('failed').hidden"));
    EXPECT_EQ(eval_sync(w, "document.getElementById('failed-text').textContent").value_or(""),
              "\"the agent keeps stopping\"");
    ASSERT_TRUE(testing::wait_painted(w));
    EXPECT_NE(screenshot("Quillo", "start-page-error"), "");
  });
}

TEST_F(MainWindowTest, TheStartPageMayCallRetryAgentAndNothingElse) {
  record_commands();
  run([&](platform::Window& w) {
    ASSERT_TRUE(wait_until(w, "document.readyState === 'complete' && window.__QUILLO_IPC__"));
    EXPECT_EQ(invoke_from_page(w, "retry_agent"), R"("{\"ok\":true,\"value\":null}")");
    for (const char* other : {"plugin:window|close", "plugin:event|listen", "open"}) {
      EXPECT_EQ(invoke_from_page(w, other), std::string(R"("{\"ok\":false,\"error\":\"command )") +
                                                other + R"( not allowed\"}")");
    }
    auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].command, "retry_agent");
    EXPECT_EQ(seen[0].window_label, "main");
    EXPECT_EQ(seen[0].page_url, "quillo://localhost/index.html");
  });
}

TEST_F(MainWindowTest, APageOfTheAgentsOriginInMainCannotReachTheBridge) {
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
    ASSERT_TRUE(wait_until(w, "document.readyState === 'complete' && window.__QUILLO_IPC__"));
    ASSERT_TRUE(w.navigate(url));
    ASSERT_TRUE(wait_until(w, "location.port === '" + std::to_string(agent.port()) +
                                  "' && document.readyState === 'complete'"));
    EXPECT_EQ(eval_sync(w, "window.__seen").value_or(""), R"("undefined|undefined")");
    // A round trip later no answer has come to the forged call.
    EXPECT_EQ(eval_sync(w, "typeof window.__reply").value_or(""), R"("undefined")");
    EXPECT_TRUE(calls().empty());
  });
}

}  // namespace
}  // namespace quillo::shell
