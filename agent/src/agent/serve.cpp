/*
 * Runs an HTTP server until the stop context ends or serving fails, while a second thread turns
 * either end into a shutdown with a deadline. A counter of running handlers, shared with them,
 * then decides whether the server is destroyed on return or handed to its keeper.
 */
#include "agent/serve.h"

#include <atomic>
#include <thread>

namespace quillo::agent {

void OutlivedServers::keep(std::unique_ptr<http::Server> server) {
  MutexLock lock(mu_);
  servers_.push_back(std::move(server));
}

bool OutlivedServers::any() {
  MutexLock lock(mu_);
  return !servers_.empty();
}

Result<void> serveHTTP(const Context& stop, http::Listener& listener, http::Handler handler,
                       OutlivedServers& outlived, ServeOptions opts) {
  auto running = std::make_shared<std::atomic<int>>(0);
  auto counted = [h = std::move(handler), running](http::ResponseWriter& w, http::Request& r) {
    running->fetch_add(1);
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{*running};
    h(w, r);
  };
  http::ServerOptions so;
  so.headerTimeout = opts.headerTimeout;
  auto server = std::make_unique<http::Server>(std::move(counted), so);

  // Ends with the stop, or when serving fails by itself.
  Context watch = stop.WithCancel();
  std::thread watcher([&] {
    watch.Wait();
    server->Shutdown(std::chrono::steady_clock::now() + opts.stopGrace);
  });
  auto served = server->Serve(listener, stop);
  watch.Cancel();
  // Joined before the server is moved or destroyed, since the watcher uses it by reference.
  watcher.join();

  if (running->load() > 0) outlived.keep(std::move(server));
  return served;
}

}  // namespace quillo::agent
