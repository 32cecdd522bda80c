// The serving loop of the local server with its orderly stop.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "http/server.h"

namespace quillo::agent {

struct ServeOptions {
  // Once a request has begun, its headers must arrive within this time.
  std::chrono::milliseconds headerTimeout{15000};
  // How long running requests get to end once the stop has begun.
  std::chrono::milliseconds stopGrace{3000};
};

// Servers whose requests outlived the stop's grace. They are kept (and so
// neither destroyed, which would wait for those requests, nor seen as leaked)
// until their owner goes; the process should exit before that, without
// tearing down what the requests use. Safe for any thread.
class OutlivedServers {
 public:
  OutlivedServers() = default;
  OutlivedServers(const OutlivedServers&) = delete;
  OutlivedServers& operator=(const OutlivedServers&) = delete;

  void keep(std::unique_ptr<http::Server> server);
  // True once a stop gave up waiting for requests that are still running.
  bool any();

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<http::Server>> servers_ QUILLO_GUARDED_BY(mu_);
};

// Serves `handler` on `listener` until `stop` ends; then stops listening,
// cancels the requests in progress (their contexts derive from `stop`) and
// waits for them at most `stopGrace`. A server whose requests are still
// running then goes to `outlived`. No error after that orderly stop.
Result<void> serveHTTP(const Context& stop, http::Listener& listener, http::Handler handler,
                       OutlivedServers& outlived, ServeOptions opts = {});

}  // namespace quillo::agent
