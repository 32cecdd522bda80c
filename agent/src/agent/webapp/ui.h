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

#include "agent/services/config.h"
#include "agent/services/route_handler.h"
#include "agent/services/upstream.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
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

class UIPages : public RouteHandler {
 public:
  using LogFunc = std::function<void(std::string_view message)>;

  // Every service given outlives the handler; `background` runs the warm-ups.
  UIPages(ConfigStore& cfg, const store::Store& store, Upstream& up, TaskGroup& background,
          LogFunc log);
  UIPages(const UIPages&) = delete;
  UIPages& operator=(const UIPages&) = delete;

  void serve(http::ResponseWriter& w, http::Request& r) override { handleUI(w, r); }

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

  // Once a start is over: reads in the background the stored shell page and
  // the assets it names (at most 400) into the store's memory
  // (Store::Preload), on `threads` threads (0: one fewer than the CPUs the
  // agent may run on, 1 to 4), so that the window's first load of the
  // application after a start is answered from memory like a later one. An
  // asset that does not fit there has only its file key unwrapped; one a
  // request reads first is left to it, and a request never waits for this.
  // Nothing on disk changes; it ends with the stop, and logs how many files
  // it kept.
  void prepareStored(unsigned threads = 0);

 private:
  // One warm-up: the number of files fetched and stored, or none when a
  // transport error ended it.
  std::optional<int> warm(const Context& stop, const std::string& server, const std::string& ns,
                          const std::string& page);

  ConfigStore& cfg_;
  const store::Store& store_;
  Upstream& up_;
  TaskGroup& background_;
  LogFunc log_;

  Mutex mu_;                                     // never held across a request or the store
  bool warming_ QUILLO_GUARDED_BY(mu_) = false;  // a warm-up runs
  // The page marker of the last completed warm-up.
  std::string warmed_ QUILLO_GUARDED_BY(mu_);
};

}  // namespace quillo::agent
