// Inside the HTTP server: the hang-up watcher, one thread that watches every
// connection for its client hanging up and cancels the context of the request
// running on it. Not for use outside http/.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/thread_annotations.h"

namespace quillo::http::detail {

// What the hang-up watcher knows of one connection: whether its client has
// hung up, and the context of the request running on it, if any.
class WatchSlot {
 public:
  // The request's context is cancelled if the client hangs up while it runs
  // (or already has).
  void Arm(const Context& ctx);
  void Disarm();
  void HungUp();

 private:
  Mutex mu_;
  bool hungUp_ QUILLO_GUARDED_BY(mu_) = false;
  std::optional<Context> ctx_ QUILLO_GUARDED_BY(mu_);
};

// Each socket joins the epoll set once for the connection's life, so a
// request costs only arming and disarming its slot.
class HangupWatcher {
 public:
  static Result<std::unique_ptr<HangupWatcher>> Start();
  ~HangupWatcher();

  struct Watch {
    std::uint64_t id = 0;  // 0: not watched
    std::shared_ptr<WatchSlot> slot;
  };

  // A socket that cannot be watched gives an empty Watch; its requests then
  // go on without hang-up detection.
  Watch Add(int fd);
  // Before the socket is closed. An event already taken for `id` finds no
  // slot and cancels nothing.
  void Remove(const Watch& w, int fd);

 private:
  HangupWatcher(Fd ep, Fd wake) : ep_(std::move(ep)), wake_(std::move(wake)) {}
  void Run();

  Fd ep_;
  Fd wake_;
  std::atomic<bool> stop_{false};
  Mutex mu_;  // guards the slots; never held while a context is cancelled
  std::unordered_map<std::uint64_t, std::shared_ptr<WatchSlot>> slots_ QUILLO_GUARDED_BY(mu_);
  std::uint64_t next_ QUILLO_GUARDED_BY(mu_) = 1;
  std::thread thread_;
};

}  // namespace quillo::http::detail
