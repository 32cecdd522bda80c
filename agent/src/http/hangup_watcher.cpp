/*
 * Cancels a running request when its client hangs up. Add registers a socket with epoll under an
 * id and hands out a slot, which Arm and Disarm tie to the current request's context. The watcher
 * thread maps each event's id back to its slot and calls HungUp.
 */
#include "http/hangup_watcher.h"

#include <sys/epoll.h>

#include <cerrno>
#include <vector>

#include "http/server_state.h"

namespace quillo::http::detail {

void WatchSlot::Arm(const Context& ctx) {
  bool gone;
  {
    // Reading the flag and storing the context under one lock leaves no gap: either Arm sees the
    // earlier hang-up, or HungUp finds this context.
    MutexLock lock(mu_);
    gone = hungUp_;
    ctx_ = ctx;
  }
  if (gone) ctx.Cancel();
}

void WatchSlot::Disarm() {
  // The flag stays set, so arming the slot again after a hang-up cancels at once.
  MutexLock lock(mu_);
  ctx_.reset();
}

void WatchSlot::HungUp() {
  std::optional<Context> c;
  {
    MutexLock lock(mu_);
    hungUp_ = true;
    c = ctx_;
  }
  if (c) c->Cancel();
}

Result<std::unique_ptr<HangupWatcher>> HangupWatcher::Start() {
  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep.valid()) return Fail(Error::FromErrno("epoll_create1", errno));
  auto wake = MakeEventFd();
  if (!wake) return Fail(wake.error());
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Zero marks the wake descriptor; socket ids start at 1.
  ev.data.u64 = 0;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake->get(), &ev) != 0) {
    return Fail(Error::FromErrno("epoll_ctl", errno));
  }
  std::unique_ptr<HangupWatcher> w(new HangupWatcher(std::move(ep), std::move(*wake)));
  w->thread_ = std::thread([p = w.get()] { p->Run(); });
  return w;
}

HangupWatcher::~HangupWatcher() {
  stop_ = true;
  WakeFd(wake_.get());
  thread_.join();
}

HangupWatcher::Watch HangupWatcher::Add(int fd) {
  Watch w{0, std::make_shared<WatchSlot>()};
  {
    // The slot goes in before the socket is registered, since an event can arrive immediately.
    MutexLock lock(mu_);
    w.id = next_++;
    slots_.emplace(w.id, w.slot);
  }
  epoll_event ev{};
  // A hang-up is final, so one report is enough (HUP and ERR come always).
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = w.id;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    MutexLock lock(mu_);
    slots_.erase(w.id);
    return {};
  }
  return w;
}

void HangupWatcher::Remove(const Watch& w, int fd) {
  if (w.id == 0) return;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
  MutexLock lock(mu_);
  slots_.erase(w.id);
}

void HangupWatcher::Run() {
  epoll_event events[64];
  while (!stop_) {
    int n = ::epoll_wait(ep_.get(), events, 64, -1);
    if (n < 0) continue;  // EINTR: wait again
    // Shared ownership keeps a slot alive if Remove erases it once the lock is released.
    std::vector<std::shared_ptr<WatchSlot>> gone;
    {
      MutexLock lock(mu_);
      for (int i = 0; i < n; ++i) {
        // A copy: epoll_event is packed, so its member is not aligned.
        const std::uint64_t id = events[i].data.u64;
        if (id == 0) {
          DrainFd(wake_.get());
          continue;
        }
        auto it = slots_.find(id);
        if (it != slots_.end()) gone.push_back(it->second);
      }
    }
    for (auto& slot : gone) slot->HungUp();
  }
}

}  // namespace quillo::http::detail
