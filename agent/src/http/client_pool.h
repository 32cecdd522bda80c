// Inside the HTTP client: the handles a transfer runs on, kept between
// requests together with the idle connection each holds, and the DNS cache
// they share. Not for use outside http/.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace quillo::http::detail {

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ShareFree {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;
using SharePtr = std::unique_ptr<CURLSH, ShareFree>;

// The sockets of one handle's connections, opened and closed through curl's
// callbacks. curl's own connect time waits for TLS as well, so set-up asks
// these whether the connection itself is made. They outlive every transfer:
// a kept connection is closed during a later one or with the handle. Used
// by one transfer at a time.
class Sockets {
 public:
  bool anyConnected() const;
  // curl's CURLOPT_OPENSOCKETFUNCTION and CURLOPT_CLOSESOCKETFUNCTION, with
  // the Sockets as their data.
  static curl_socket_t Open(void* p, curlsocktype, curl_sockaddr* a);
  static int Close(void* p, curl_socket_t fd);

 private:
  std::vector<curl_socket_t> open_;
};

// One transfer's handles: an easy handle in a multi handle of its own, which
// keeps the one idle connection the easy handle used last.
struct Handle {
  Sockets sockets;  // first: the handles below close their sockets through it
  EasyPtr easy;
  MultiPtr multi;
  std::string origin;  // of the last request: "scheme://host:port"
};

// The pool of idle handles, the most recently used last. It grows to the
// number of transfers that ran at once and keeps at most `maxIdle` of them
// (with their connections) for reuse. Safe for any thread; `mu_` guards the
// idle list only and is never held while a connection is closed.
class HandlePool {
 public:
  explicit HandlePool(std::size_t maxIdle);
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // An idle handle, preferring the latest one that talked to `origin` (its
  // connection may be reused), else the latest idle one, else a new one;
  // null when a new one cannot be made.
  std::unique_ptr<Handle> Acquire(const std::string& origin) QUILLO_EXCLUDES(mu_);
  // Takes the handle back after its request; the oldest idle one goes when
  // more than `maxIdle` are kept.
  void Release(std::unique_ptr<Handle> h, std::string origin) QUILLO_EXCLUDES(mu_);

  // The DNS cache every handle uses; null when it could not be made.
  CURLSH* share() const { return share_.get(); }

 private:
  // curl's lock callbacks of the share: curl pairs each Lock with an Unlock
  // of the same data, which the analysis cannot follow.
  static void Lock(CURL*, curl_lock_data d, curl_lock_access,
                   void* p) QUILLO_NO_THREAD_SAFETY_ANALYSIS;
  static void Unlock(CURL*, curl_lock_data d, void* p) QUILLO_NO_THREAD_SAFETY_ANALYSIS;

  const std::size_t maxIdle_;
  std::array<Mutex, CURL_LOCK_DATA_LAST> shareLocks_;  // one per kind of shared data
  SharePtr share_;                                     // outlives every handle below
  Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ QUILLO_GUARDED_BY(mu_);
};

// Gives a handle back to the pool however the request ends.
class Lease {
 public:
  Lease(HandlePool& pool, std::unique_ptr<Handle> h, std::string origin)
      : pool_(pool), h_(std::move(h)), origin_(std::move(origin)) {}
  ~Lease() {
    if (h_) pool_.Release(std::move(h_), std::move(origin_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Handle* operator->() const { return h_.get(); }

 private:
  HandlePool& pool_;
  std::unique_ptr<Handle> h_;
  std::string origin_;
};

// "scheme://host:port" of a URL, in lower case: the key of connection reuse.
std::string OriginOf(std::string_view url);

}  // namespace quillo::http::detail
