// Drives the real GTK platform from a test: the event loop runs on the test's
// thread, the test's steps run as a task that waits for the page through
// script evaluations posted to the loop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "core/app.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/platform.h"
#include "startup/startup.h"
#include "support/dial.h"

namespace quillo::testing {

// Runs `script` in `window`'s page and waits for its JSON value.
inline Result<std::string> eval_sync(platform::Window& window, const std::string& script,
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  window.evaluate(script, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(limit) != std::future_status::ready) return Fail("script timed out");
  return future.get();
}

// Evaluates `condition` (a script giving true or false) until it gives true,
// each try one round trip to the page; false when `limit` passed first.
inline bool wait_until(platform::Window& window, const std::string& condition,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = eval_sync(window, "!!(" + condition + ")");
    if (r && *r == "true") return true;
    // Let the page move on between two questions (no fixed wait for a state).
    std::this_thread::yield();
  }
  return false;
}

// Waits until the page has painted twice since now, so a screenshot shows it.
inline bool wait_painted(platform::Window& window) {
  auto r = eval_sync(window,
                     "window.__painted = false; requestAnimationFrame(() => "
                     "requestAnimationFrame(() => { window.__painted = true; })); true");
  return r && wait_until(window, "window.__painted");
}

// Runs a main-thread step and waits for it.
template <typename T>
T on_main(platform::Platform& p, std::function<T()> step) {
  std::promise<T> promise;
  auto future = promise.get_future();
  p.loop().post([&] { promise.set_value(step()); });
  return future.get();
}

// Saves a screenshot of the top-level X window titled `title` under the build
// folder's screenshots/; returns the file's path ("" when it failed).
inline std::string screenshot(const std::string& title, const std::string& name) {
  std::filesystem::create_directories(QUILLO_SCREENSHOTS_DIR);
  std::string file = std::string(QUILLO_SCREENSHOTS_DIR) + "/" + name + ".png";
  std::string cmd = "id=$(xdotool search --onlyvisible --name '^" + title +
                    "$' | tail -1) && [ -n \"$id\" ] && /usr/bin/import -window \"$id\" '" + file +
                    "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  return file;
}

// One page on 127.0.0.1 at a port of the system's choice, like the agent's:
// every request gets the same page.
class PageServer {
 public:
  explicit PageServer(std::string html) : html_(std::move(html)) {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    // Ends the accept of serve(); the socket closes with fd_ after it.
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_.get(), nullptr, nullptr);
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
  Fd fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Runs the application's loop; `steps` runs as a task once the loop is ready
// (given the main window) and the application ends with status 0 when it
// returns, unless something ended it before. The run's exit status.
inline Result<int> run_app(shell::App& app, std::function<void(platform::Window&)> steps) {
  platform::Platform& p = app.platform();
  return p.run([&](platform::RunEvent e) {
    shell::on_run_event(app, e);
    if (e != platform::RunEvent::Ready) return;
    p.tasks().spawn([&] {
      auto w = app.main_window();
      if (w)
        steps(*w);
      else
        ADD_FAILURE() << "no main window";
      p.loop().exit(0);
    });
  });
}

}  // namespace quillo::testing
