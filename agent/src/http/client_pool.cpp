#include "http/client_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/strings.h"

namespace quillo::http::detail {

// Sockets ---------------------------------------------------------------------

bool Sockets::anyConnected() const {
  for (curl_socket_t fd : open_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

curl_socket_t Sockets::Open(void* p, curlsocktype, curl_sockaddr* a) {
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Sockets*>(p)->open_.push_back(fd);
  return fd;
}

int Sockets::Close(void* p, curl_socket_t fd) {
  auto& open = static_cast<Sockets*>(p)->open_;
  open.erase(std::remove(open.begin(), open.end(), fd), open.end());
  return ::close(fd);
}

// HandlePool ------------------------------------------------------------------

HandlePool::HandlePool(std::size_t maxIdle) : maxIdle_(maxIdle) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Connections are kept by the pooled handles. Only the DNS cache is shared
  // between them: libcurl 7.88 documents sharing its connection cache
  // between concurrent threads as unsafe.
  share_.reset(curl_share_init());
  if (share_) {
    CURLSH* sh = share_.get();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &HandlePool::Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &HandlePool::Unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

HandlePool::~HandlePool() = default;  // the idle handles go before the share they use

void HandlePool::Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
  static_cast<HandlePool*>(p)->shareLocks_[static_cast<std::size_t>(d)].lock();
}

void HandlePool::Unlock(CURL*, curl_lock_data d, void* p) {
  static_cast<HandlePool*>(p)->shareLocks_[static_cast<std::size_t>(d)].unlock();
}

std::unique_ptr<Handle> HandlePool::Acquire(const std::string& origin) {
  {
    MutexLock lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin != origin) continue;
      auto h = std::move(*it);
      idle_.erase(std::next(it).base());
      return h;
    }
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy.reset(curl_easy_init());
  h->multi.reset(curl_multi_init());
  if (!h->easy || !h->multi) return nullptr;
  // Each handle keeps one idle connection; the pool bounds how many.
  curl_multi_setopt(h->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  return h;
}

void HandlePool::Release(std::unique_ptr<Handle> h, std::string origin) {
  curl_easy_reset(h->easy.get());  // drops every pointer into the finished request
  h->origin = std::move(origin);
  std::unique_ptr<Handle> surplus;  // closed once the lock is released
  MutexLock lock(mu_);
  idle_.push_back(std::move(h));
  if (idle_.size() > maxIdle_) {
    surplus = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
}

std::string OriginOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  return AsciiLower(url.substr(0, url.find_first_of("/?#", scheme + 3)));
}

}  // namespace quillo::http::detail
