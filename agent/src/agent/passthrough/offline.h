// Answers to the web application's API requests from what the agent keeps,
// for when the server cannot be reached: the document list and the search
// from the loaded list and the index, anything else from the cached answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/passthrough/docs.h"
#include "agent/services/identity.h"
#include "http/server.h"
#include "store/store.h"

namespace quillo::agent {

inline constexpr std::string_view kOfflineHeader = "X-Quillo-Offline";

// The pending document rows of the user's queued uploads, in queue order: the
// outbox's, which sits above the pass-through.
using QueuedRows = std::function<std::vector<Json>(const Ident&)>;

// Safe for any thread; it keeps no state of its own.
class OfflineAnswers {
 public:
  // `queued` empty: an agent without an outbox.
  OfflineAnswers(const store::Store& st, Idents& ids, LoadedDocs& docs, QueuedRows queued = {})
      : store_(st), ids_(ids), docs_(docs), queued_(std::move(queued)) {}

  // Answers a GET or HEAD from local data; false when it wrote nothing. `id`
  // is the token's user (none for an unknown token), `ns` the namespace of
  // the request's answers (none: nothing is answered).
  bool serveOffline(http::ResponseWriter& w, http::Request& r, std::string_view token,
                    const std::optional<Ident>& id, const std::optional<std::string>& ns);

 private:
  const store::Store& store_;
  Idents& ids_;
  LoadedDocs& docs_;
  QueuedRows queued_;
};

}  // namespace quillo::agent
