// The background sync: one task that runs passes one after the other (at
// once, then every five minutes, when kicked, and when the server is back),
// the status the settings page shows, and the steps of a pass that mirror the
// signed-in user's documents into the store and the index.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/passthrough/cache.h"
#include "agent/services/cache_layout.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/netstate.h"
#include "agent/sync/list.h"
#include "agent/sync/status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace quillo::store {
class Store;
}
namespace quillo::index {
class Index;
}

namespace quillo::agent {

class Upstream;
class LoadedDocs;
class Outbox;

inline constexpr auto kSyncPeriod = std::chrono::minutes(5);
inline constexpr int kDetailWorkers = 4;
inline constexpr int kFileWorkers = 2;

// The services the sync works on; all of them outlive it.
struct SyncServices {
  ConfigStore& cfg;
  Idents& ids;
  const store::Store& store;
  index::Index& idx;
  Upstream& upstream;  // every request, and the back-online signal
  LoadedDocs& docs;
  // Its queued uploads are sent before the list is fetched; an error (the
  // server could not be reached) fails the pass.
  Outbox& outbox;
  std::function<void(std::string_view)> log;
};

struct SyncOptions {
  Context::Clock::duration Period = kSyncPeriod;
  FreeSpace FreeBytes;  // empty: the operating system's count
  ListBounds List;      // the bounds of a whole document list
};

// A document's file larger than its row says (or than the size cap, for a
// document the list does not size): it is not kept. Compare with Is.
const Error& ErrFileTooLarge();

// Thread safety: status, set, forget, stopOthers and kick may be called from
// any thread; run owns the one task that calls pass. `mu_` guards the status,
// the cancel handle and the namespace of the pass, and is held for copies and
// small changes only (and, as a pass starts, while it reads the settings and
// the active user once more), never across a request or a disk operation.
class Syncer {
 public:
  explicit Syncer(SyncServices s, SyncOptions o = {});
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // A copy of the status.
  SyncStatus status();
  // Applies `change` to the status under the lock.
  void set(const std::function<void(SyncStatus&)>& change);
  // Resets the status to zero; when the pass that runs (or ran last) is this
  // user's, cancels it and waits until it has stopped writing, so that the
  // caller may remove the user's data without a late entry coming back.
  void forget(const Ident& id);
  // Cancels the pass that runs unless it is namespace `keepNs`'s (empty: any
  // pass), and waits until it has ended. A pass about to start for a server
  // or a user that is no longer active does not start.
  void stopOthers(std::string_view keepNs);
  // Asks for a pass soon; kicks that come while one waits collapse into one.
  // Never blocks.
  void kick();
  // The loop; returns when `stop` ends. Every wait of the loop (the period,
  // a kick, the server coming back, the stop) is in `wake`.
  void run(const Context& stop);
  // One pass for the active user of the configured server; success without
  // doing anything when there is none or no server is connected.
  Result<void> pass(const Context& ctx);

  // The steps of a pass, under the pass's context.
  Result<void> syncAll(const Context& ctx, const Ident& id, const Config& c);
  // Every row of the user's document list, page by page; the first failure.
  Result<std::vector<Json>> fetchList(const Context& ctx, const std::string& server,
                                      const std::string& token);
  // Stores the answer to a GET of `target` (empty: `key`) in the user's
  // namespace under `key`. Their paths differ only where a document id needs
  // escaping in a request.
  Result<void> saveJSON(const Context& ctx, const std::string& server, const Ident& id,
                        const std::string& key, const std::string& target = "");
  // Streams the document's file into the user's files namespace, up to the
  // size its row in the loaded list gives (with a margin) or the size cap,
  // once there is room on the disk for it.
  Result<void> saveFile(const Context& ctx, const std::string& server, const Ident& id,
                        const std::string& docID);
  // Keeps the user's files within the size cap (unless every file is to be
  // kept), never removing a pinned one, then measures.
  void trimFiles(const Ident& id);
  // trimFiles on a task of `background`; returns at once.
  void trimFilesSoon(TaskGroup& background, const Ident& id);
  // Refreshes the size counters of the status from the store.
  void measure(const Ident& id);

 private:
  enum class Wake { Stop, Kick, Back, Tick };
  // Waits for the first of: the stop, a kick, the back-online signal, the
  // next tick (at most one tick is ever pending).
  Wake wake(const Context& stop, Context::Clock::time_point& nextTick);
  // With mu_ held by `lock`: cancels the pass that runs when `stop` says so
  // of its namespace, and waits until it has ended (never on the loop's own
  // thread, whose pass is the caller).
  void cancelPass(MutexLock& lock, const std::function<bool(const std::string& ns)>& stop)
      QUILLO_REQUIRES(mu_);

  SyncServices s_;
  SyncOptions opts_;  // set once in the constructor
  Signal kickc_;
  // The disk's room as details and texts are written, by any pass's workers:
  // each is small, but a list of them is long.
  StreamRoom detailsRoom_;

  Mutex mu_;
  CondVar passEnded_;  // waited on with mu_
  SyncStatus st_ QUILLO_GUARDED_BY(mu_);
  // The context of the pass that runs or ran last, and its namespace.
  std::optional<Context> pass_ QUILLO_GUARDED_BY(mu_);
  std::string ns_ QUILLO_GUARDED_BY(mu_);
  bool passing_ QUILLO_GUARDED_BY(mu_) = false;       // a pass is between its start and its end
  std::uint64_t started_ QUILLO_GUARDED_BY(mu_) = 0;  // passes started
  std::uint64_t ended_ QUILLO_GUARDED_BY(mu_) = 0;    // passes ended
  // The thread of `run`, whose own calls never wait.
  std::thread::id loopThread_ QUILLO_GUARDED_BY(mu_);
};

}  // namespace quillo::agent
