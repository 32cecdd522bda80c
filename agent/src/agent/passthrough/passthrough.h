// The pass-through of the web application's API calls to the server: every
// path under "/api/". Answers are relayed as they stream in; a 200 answer to a
// GET is written at the same time into the store; sign-in answers teach the
// identities; while the server cannot be reached, the offline answers step in.
#pragma once

#include <functional>
#include <string_view>

#include "agent/passthrough/docs.h"
#include "agent/passthrough/offline.h"
#include "agent/passthrough/questions.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/route_handler.h"
#include "agent/services/upstream.h"
#include "http/server.h"
#include "store/store.h"

namespace quillo::agent {

// What the pass-through asks of the sync and of the outbox, which sit above it
// (they build on its relay, its document list and its offline answers). An
// empty one does nothing (a test).
struct PassThroughHooks {
  // A user was learned (a sign-in answer, a token looked up): mirror them soon.
  std::function<void()> kick;
  // Before a user's local data is removed: reset the sync's status and stop
  // a pass of that user.
  std::function<void(const Ident&)> forgetSync;

  // The outbox, for a user whose token is valid. Answers a GET or HEAD of a
  // queued upload's document ("local-..."; `sub` empty, "file", "text",
  // "markdown" or "html"); false when that id is not queued.
  std::function<bool(http::ResponseWriter&, http::Request&, const Ident&, std::string_view docID,
                     std::string_view sub)>
      serveOutboxDoc;
  // Answers an upload (POST /api/documents).
  std::function<void(http::ResponseWriter&, http::Request&, const std::string& server,
                     const Ident&)>
      handleUpload;
  // A document's file was stored for the user: keep their files within the
  // size cap, on a task of its own; returns at once.
  std::function<void(const Ident&)> trimFiles;
};

class PassThrough : public RouteHandler {
 public:
  using LogFunc = std::function<void(std::string_view)>;

  // Every service given outlives the handler.
  PassThrough(ConfigStore& cfg, Upstream& up, Idents& ids, const store::Store& st, LoadedDocs& docs,
              OfflineAnswers& offline, Questions& questions, LogFunc log,
              PassThroughHooks hooks = {});

  void serve(http::ResponseWriter& w, http::Request& r) override { handleAPI(w, r); }

  void handleAPI(http::ResponseWriter& w, http::Request& r);

  // Forgets the user and removes what the agent kept for them. A removal
  // that fails is logged as such; the identity stays forgotten.
  void signedOut(const Ident& id);

 private:
  friend struct Relay;

  // The requests of a valid user that the questions or the outbox answer;
  // true when they did.
  bool takenOver(http::ResponseWriter& w, http::Request& r, const std::string& server,
                 const Ident& id, bool readable);

  // A user was learned: load their list and wake the sync.
  void learned(const Ident& id);

  ConfigStore& cfg_;
  Upstream& up_;
  Idents& ids_;
  const store::Store& store_;
  LoadedDocs& docs_;
  OfflineAnswers& offline_;
  Questions& questions_;
  LogFunc log_;
  PassThroughHooks hooks_;
};

}  // namespace quillo::agent
