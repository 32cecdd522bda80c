// The main window on the real platform: the start page as it is served and
// shown, its two views, the command bridge and who may use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gtk/window_harness.h"
#include "lib/app.h"
#include "lib/startup.h"
#include "lib/window.h"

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

// The shell assembled on the GTK platform, with a setup that makes only the
// main window (no tray, no agent), so the window can be looked at alone.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = platform::gtk::make_platform({"quillo-desktop"});
    app_ = std::make_unique<App>(*platform_);
    auto built = assemble(*app_);
    ASSERT_TRUE(built) << built.error().Text();
    platform_->set_setup([this]() -> Result<void> {
      auto w = platform_->create_window(main_window_settings(*app_));
      if (!w) return Fail(w.error());
      return Ok();
    });
  }

  // Runs the loop; `steps` runs as a task once the loop is ready and the
  // application ends when it returns.
  void run(std::function<void(platform::Window&)> steps) {
    auto status = platform_->run([&](platform::RunEvent e) {
      on_run_event(*app_, e);
      if (e != platform::RunEvent::Ready) return;
      platform_->tasks().spawn([&] {
        auto w = app_->main_window();
        if (w)
          steps(*w);
        else
          ADD_FAILURE() << "no main window";
        platform_->loop().exit(0);
      });
    });
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(*status, 0);
  }

  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<App> app_;
};

TEST_F(MainWindowTest, OpensOnTheStartPageCentredAndShowsBothViews) {
  run([&](platform::Window& w) {
    ASSERT_TRUE(
        wait_until(w, "document.readyState === 'complete' && document.getElementById('starting')"))
        << eval_sync(w, "document.documentElement.outerHTML").value_or("?");
    EXPECT_EQ(w.url(), "quillo://localhost/index.html");
    EXPECT_EQ(eval_sync(w, "document.title").value_or(""), "\"Quillo\"");
    EXPECT_EQ(eval_sync(w, "document.getElementById('starting').hidden").value_or(""), "false");
    EXPECT_EQ(eval_sync(w, "document.getElementById('failed').hidden").value_or(""), "true");
    auto g = testing::on_main<Result<platform::Geometry>>(*platform_, [&] { return w.geometry(); });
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

}  // namespace
}  // namespace quillo::shell
