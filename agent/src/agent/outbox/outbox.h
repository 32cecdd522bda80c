// The outbox: an upload made while the server cannot be reached is kept,
// encrypted and flushed to the disk, in the user's outbox, answered as if it
// were accepted under a local document id, shown as a pending document, and
// sent in order by the next sync pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/passthrough/cache.h"
#include "agent/services/identity.h"
#include "agent/services/upstream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "http/server.h"
#include "store/store.h"

namespace quillo::agent {

// The prefix of the ids of queued uploads.
inline constexpr std::string_view kLocalPrefix = "local-";

// One queued upload; the members' order is the order of the saved record.
struct OutboxItem {
  std::string ID;           // "local-" + 32 hexadecimal digits; also its body's key
  std::string Filename;     // of the form's file part
  std::string MimeType;     // that part's own content type
  std::int64_t Size = 0;    // bytes of the file part's content
  std::string ContentType;  // the upload's whole Content-Type (with its boundary)
  Time CreatedAt;
  std::int64_t Attempts = 0;  // refusals by the server; left out while 0
  std::string Error;          // the last refusal; left out while empty

  Json toJSON() const;
  static Result<OutboxItem> fromJSON(const Json& j);
};

// The pending document row that stands for a queued upload.
Json outboxRow(const OutboxItem& item);

// Thread safety: every operation may be called from any thread. `outboxMu_`
// serialises the changes of every user's list (appending, the flush's
// updates, removals) and is never held across a request to the server;
// `flushMu_` lets one flush run at a time. Readers take no lock, as the store
// replaces the list whole. The services given outlive the outbox.
class Outbox {
 public:
  using LogFunc = std::function<void(std::string_view)>;

  Outbox(const store::Store& st, Upstream& up, LogFunc log, std::function<void()> kick);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The user's queued uploads, oldest first; empty when none can be read.
  std::vector<OutboxItem> outbox(const Ident& id) const;
  // The same as the status answer shows it.
  Json outboxJSON(const Ident& id) const;
  // Replaces the user's list, flushed to the disk before it returns.
  Result<void> saveOutbox(const Ident& id, const std::vector<OutboxItem>& items) const;

  // Answers a POST of an upload for the user at `server`: forwarded (and kept
  // until it is answered) while the server may be reachable, else queued.
  void handleUpload(http::ResponseWriter& w, http::Request& r, const std::string& server,
                    const Ident& id);
  // Fills the item's Filename, MimeType and Size from its stored body.
  Result<void> describeUpload(const Ident& id, OutboxItem& item) const;

  // Sends the user's queued uploads in order, one at a time. Each upload the
  // server accepts leaves the saved list before the next is sent, so a kill
  // sends again at most the one in flight. An error when the server could
  // not be reached (the unsent items then stay as they were) or when an
  // accepted upload could not be taken off the list.
  Result<void> flushOutbox(const Context& ctx, const std::string& server, const Ident& id);
  // Sends one queued upload; the server's status (410 when its body is
  // gone), or the transport error.
  Result<int> sendQueued(const Context& ctx, const std::string& server, const Ident& id,
                         const OutboxItem& item);

  // Answers a GET or HEAD of a queued upload's document (`sub` empty), its
  // file ("file") or one of its texts; false when `docID` is not queued and
  // nothing was written.
  bool serveOutboxDoc(http::ResponseWriter& w, http::Request& r, const Ident& id,
                      std::string_view docID, std::string_view sub) const;

  // Drops every queued upload of the user with that id, body and item.
  void remove(const Ident& id, std::string_view itemID);
  // Removes the bodies that the user's list does not name (left by a kill
  // between a body's commit and the list's save). Only before serving: an
  // upload being queued has a body that no list names yet. A list that
  // cannot be read keeps every body.
  void sweep(const Ident& id);

 private:
  // The user's list; an error when it is there and cannot be read, which a
  // change must not take for an empty one.
  Result<std::vector<OutboxItem>> load(const Ident& id) const;
  // With outboxMu_ held: saves the list; once saved, the bodies of the
  // items sent earlier whose removal from the list had failed to save go.
  Result<void> saveLocked(const Ident& id, const std::vector<OutboxItem>& items)
      QUILLO_REQUIRES(outboxMu_);

  const store::Store& store_;
  Upstream& up_;
  LogFunc log_;
  std::function<void()> kick_;
  Mutex flushMu_;  // guards no member: one flush at a time
  // Guards no member either: the store holds the lists, which readers read
  // without it; every change of a list holds it.
  Mutex outboxMu_;
  // Items the server accepted while their list could not be saved, by
  // namespace: hidden from every reader and never sent again by this
  // process. Guarded by sentMu_, taken on its own and never held while
  // calling out.
  mutable Mutex sentMu_;
  std::map<std::string, std::set<std::string>> sent_ QUILLO_GUARDED_BY(sentMu_);
};

}  // namespace quillo::agent
