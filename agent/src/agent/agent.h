// The one record of a running local agent: every HTTP handler, the line
// reader and the background tasks work on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

#include "agent/config.h"
#include "agent/desktop/web/pages.h"
#include "agent/desktop/web/ui.h"
#include "agent/docs.h"
#include "agent/identity.h"
#include "agent/netstate.h"
#include "agent/proxy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "http/client.h"
#include "http/server.h"
#include "index/index.h"
#include "store/store.h"
#include "vault/vault.h"

namespace quillo::agent {

inline constexpr std::string_view kVersion = "0.1.11";

using LogFunc = std::function<void(std::string_view message)>;
using SteadyClock = std::chrono::steady_clock;

// "/app/" once a server is connected, else the welcome page.
std::string homeFor(const Config& c);

// Creates `dir` and its missing parents with `mode`; existing ones stay as
// they are.
Result<void> mkdirAll(const std::string& dir, mode_t mode);

struct Options {
  std::string DataDir;
  std::string Secret;                   // the first one-time entry secret
  const vault::Vault* Vault = nullptr;  // outlives the agent
  std::string Version;
  LogFunc Logger;           // empty: "[agent] " lines on standard error
  Writer* Shell = nullptr;  // where events go; empty: none are written
  // The clock of the re-entry throttle; empty: the steady clock. Tests set it.
  std::function<SteadyClock::time_point()> Now;
};

class Agent {
 public:
  static Result<std::unique_ptr<Agent>> New(Options opts);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The bound TCP port (0 before Listen).
  int Port() const { return port; }
  // The configured server address.
  std::string Server() { return cfg->get().Server; }
  // Where the window goes when it has nowhere else to go.
  std::string home();
  // "127.0.0.1:<port>": the only Host (and, after "http://", the only Origin)
  // the agent answers.
  std::string origin() const;

  // Applies one line from the shell (without its line end); bad lines change
  // nothing.
  void FromShell(std::string_view line);
  // Writes one event line; `ev` has its "type" set.
  void toShell(const JsonMap& ev);
  // The shell's last update snapshot as JSON text; empty when none.
  std::string updateSnapshot();

  // Binds 127.0.0.1 at `flagPort`, else the saved port, else any free one;
  // saves the bound port when no --port was given.
  Result<http::Listener> Listen(std::int64_t flagPort);
  // Serves until `stop` ends, then shuts down in order.
  Result<void> Serve(const Context& stop, http::Listener& listener);
  // The guarded route table.
  http::Handler Handler();

  // The pass-through to the server (proxy.cpp): every path under "/api/".
  void handleAPI(http::ResponseWriter& w, http::Request& r);
  // Sends the client's request on to `server` and pushes the answer into `sink`.
  Result<void> forward(http::Request& r, std::string_view server, const http::ResponseSink& sink);
  // Forwards and relays, with no caching and no identity handling.
  void passThrough(http::ResponseWriter& w, http::Request& r, std::string_view server);
  // An authenticated GET of `path` (with its query) at `server`; `sink` sees
  // 200 answers only, any other status is an httpError.
  Result<void> get(const Context& ctx, std::string_view server, std::string_view token,
                   std::string_view path, const http::ResponseSink& sink);
  // The whole body of a 200 answer to `get`, at most 32 MiB.
  Result<std::string> fetch(const Context& ctx, std::string_view server, std::string_view token,
                            std::string_view path);
  // Looks the token's user up in the background, once at a time per token.
  void resolve(std::string_view server, std::string_view token);
  // Forgets the user and removes what the agent kept for them.
  void signedOut(const Ident& id);
  // Answers a GET or HEAD from local data (offline.cpp); false when it wrote nothing.
  bool serveOffline(http::ResponseWriter& w, http::Request& r, std::string_view token,
                    const std::optional<Ident>& id, const std::optional<std::string>& ns);

  // The loaded document list (docs.cpp): the list when it is this user's.
  std::shared_ptr<const docList> docsFor(const std::optional<Ident>& id);
  void setDocs(const Ident& id, std::vector<Json> rows);
  // Installs the user's saved list and indexes it in the background, unless
  // it is the current one already.
  void loadDocs(const Ident& id);

  // The fields below are shared by the agent's parts; each names what guards it.
  const Options opts;
  const LogFunc log;
  std::unique_ptr<configStore> cfg;      // its own lock
  store::Store store;                    // safe for any thread
  std::unique_ptr<index::Index> idx;     // its own lock
  std::unique_ptr<http::Client> client;  // every request to the server; safe for any thread
  std::unique_ptr<netState> net;         // its own lock
  std::unique_ptr<idents> ids;           // its own lock
  int port = 0;                          // set by Listen before serving, read-only afterwards

  std::mutex mu;
  std::string secret;         // mu: the current entry secret; empty once used
  const std::string session;  // the session cookie's value, new for every process
  std::string update;         // mu: raw JSON of the shell's update snapshot
  std::optional<SteadyClock::time_point> reentered;  // mu: when "reenter" was last sent
  std::shared_ptr<const docList> docs;               // mu: one user's loaded list, or none
  std::unordered_set<std::string> resolving;         // mu: hashes of tokens being looked up
  std::unique_ptr<UIPages> ui;                       // the web application under "/app/"

  std::mutex shellMu;  // serialises the event lines

  // Last, so that its tasks have ended before the fields they use go.
  taskGroup background;

 private:
  Agent(Options opts, LogFunc log, std::unique_ptr<configStore> cfg, store::Store st,
        std::unique_ptr<index::Index> idx, std::unique_ptr<http::Client> client,
        std::string session);

  SteadyClock::time_point now() const;

  // Routing (server.cpp).
  void guard(http::ResponseWriter& w, http::Request& r);
  void route(http::ResponseWriter& w, http::Request& r);
  void lockedOut(http::ResponseWriter& w, http::Request& r);
  void handleEnter(http::ResponseWriter& w, http::Request& r);
  void catchAll(http::ResponseWriter& w, http::Request& r);
  void notFound(http::ResponseWriter& w, http::Request& r);
  void handleUI(http::ResponseWriter& w, http::Request& r) { ui->handleUI(w, r); }
  void desktopPage(http::ResponseWriter& w, http::Request& r) { handleDesktopPage(w, r); }
};

}  // namespace quillo::agent
