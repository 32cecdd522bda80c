// The web application under "/app/": every request goes to the server first
// (assets, and everything while the server is known to be down, come from the
// store first), the shell page gets the desktop script, and the shell page
// and every file are kept encrypted so that the application still starts
// offline. After a fresh shell page a background warm-up fetches every asset
// that the page and its scripts name.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/netstate.h"
#include "agent/proxy.h"
#include "http/client.h"
#include "http/server.h"
#include "store/store.h"

namespace quillo::agent {

// Answers 200 with `page` and the desktop script tag before its "</head>" (in
// front of it when there is none), with no length, Etag or Last-Modified of
// the server's (the page is changed) and "Cache-Control: no-store".
void writePage(http::ResponseWriter& w, std::string_view page);

// Answers 503: the embedded offline page for a route page, the plain text
// "offline" for anything else.
void serveOfflinePage(http::ResponseWriter& w, bool route);

using ForwardFunc = std::function<Result<void>(http::Request& r, std::string_view server,
                                               const http::ResponseSink& sink)>;
using LogFunc = std::function<void(std::string_view message)>;

class UIPages {
 public:
  // The references outlive the handler; `background` runs the warm-ups.
  UIPages(configStore& cfg, store::Store& store, netState& net, http::Client& client,
          ForwardFunc forward, taskGroup& background, std::string userAgent, LogFunc log);
  UIPages(const UIPages&) = delete;
  UIPages& operator=(const UIPages&) = delete;

  // Every path under "/app/".
  void handleUI(http::ResponseWriter& w, http::Request& r);

  // Answers from the store entry `key` of `ns`: the shell page through
  // writePage, any other file with its stored content type (and a one-year
  // lifetime for an asset). False when the entry is missing or unreadable;
  // nothing is written then.
  bool serveCachedUI(http::ResponseWriter& w, const http::Request& r, std::string_view ns,
                     std::string_view key);

  // Fetches in the background every asset that `page` names, and those that
  // the stored or fetched scripts and style sheets name in turn, at most 400
  // names and 300 s; once per page, one warm-up at a time. A transport error
  // ends it without remembering the page, so the next load warms again.
  void warmUI(std::string server, std::string ns, std::string page);

 private:
  // One warm-up: the number of files fetched and stored, or none when a
  // transport error ended it.
  std::optional<int> warm(const Context& stop, const std::string& server, const std::string& ns,
                          const std::string& page);

  configStore& cfg_;
  store::Store& store_;
  netState& net_;
  http::Client& client_;
  ForwardFunc forward_;
  taskGroup& background_;
  const std::string userAgent_;
  LogFunc log_;

  std::mutex mu_;         // guards the two below; never held across a request or the store
  bool warming_ = false;  // a warm-up runs
  std::string warmed_;    // the page marker of the last completed warm-up
};

}  // namespace quillo::agent
