// A running local agent: it builds the services (settings, store, index,
// server client, reachability, identities, shell link, upstream) in order of
// lifetime, builds the handlers with references to the services each uses,
// routes them, and serves. It keeps all of them private; HACKING.md tells how
// a new service, handler or subsystem is added.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/io.h"
#include "http/server.h"
#include "vault/vault.h"

namespace quillo::store {
class Store;
}
namespace quillo::index {
class Index;
}
namespace quillo::http {
class Client;
}
namespace quillo {
class TaskGroup;
}

namespace quillo::agent {

inline constexpr std::string_view kVersion = "0.1.11";

using LogFunc = std::function<void(std::string_view message)>;

class ConfigStore;
class NetState;
class Idents;
class ShellLink;
class Upstream;
class Outbox;
class Questions;
class LoadedDocs;
class OfflineAnswers;
class Syncer;
class Pins;
class StatusAPI;
class ConnectionAPI;
class DocumentsAPI;
class OutboxAPI;
class DesktopAPI;
class Entry;
class PassThrough;
class UIPages;
class Router;
class OutlivedServers;

struct Options {
  std::string DataDir;
  std::string Secret;                   // the first one-time entry secret
  const vault::Vault* Vault = nullptr;  // outlives the agent
  std::string Version;
  LogFunc Logger;           // empty: "[agent] " lines on standard error
  Writer* Shell = nullptr;  // where events go; empty: none are written
  // The steady clock of the re-entry throttle and of the reachability
  // windows; empty: the steady clock. Tests set it.
  std::function<std::chrono::steady_clock::time_point()> Now;
  // The stop context: background tasks end with it (and with the agent).
  Context Stop = Context::Background();
  // The file system of the settings; empty: the operating system's. Outlives
  // the agent.
  Env* Files = nullptr;
};

class Agent {
 public:
  static Result<std::unique_ptr<Agent>> New(Options opts);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The bound TCP port (0 before Listen).
  int Port() const { return port_; }
  // The configured server address.
  std::string Server();
  // Where the window goes when it has nowhere else to go.
  std::string home();
  // "127.0.0.1:<port>": the only Host (and, after "http://", the only Origin)
  // the agent answers.
  std::string origin() const;

  // Applies one line from the shell (without its line end); bad lines change
  // nothing.
  void FromShell(std::string_view line);

  // Binds 127.0.0.1 at `flagPort`, else the saved port, else any free one;
  // saves the bound port when no --port was given.
  Result<http::Listener> Listen(std::int64_t flagPort);
  // Serves until `stop` ends, then shuts down in order; the prober and the
  // sync loop run meanwhile, and at first, in the background, the set-up of
  // what the window's first load would pay for (the cipher library, the
  // stored application's file keys).
  Result<void> Serve(const Context& stop, http::Listener& listener);
  // The guarded route table.
  http::Handler Handler();

  // True once a stop gave up waiting for requests that are still running; the
  // process should then exit without destroying the agent.
  bool requestsOutlivedStop();

 private:
  friend struct AgentTestAccess;  // the unit tests' view of the services

  explicit Agent(Options opts);
  void usePort(int port);

  // In order of lifetime: each member may use those above it, and goes
  // before them (the task group is made earlier than its place says).
  const Options opts_;
  const LogFunc log_;
  std::unique_ptr<ConfigStore> cfg_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<index::Index> idx_;
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<NetState> net_;
  std::unique_ptr<Idents> ids_;
  std::unique_ptr<ShellLink> shell_;
  std::unique_ptr<Upstream> upstream_;
  std::unique_ptr<LoadedDocs> docs_;
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<Questions> questions_;
  std::unique_ptr<OfflineAnswers> offline_;
  std::unique_ptr<Syncer> sync_;
  std::unique_ptr<Pins> pins_;

  // Handlers, and the table that routes to them.
  std::shared_ptr<Entry> entry_;
  std::shared_ptr<PassThrough> passThrough_;
  std::unique_ptr<StatusAPI> statusAPI_;  // the desktop API's groups of calls
  std::unique_ptr<ConnectionAPI> connectionAPI_;
  std::unique_ptr<DocumentsAPI> documentsAPI_;
  std::unique_ptr<OutboxAPI> outboxAPI_;
  std::shared_ptr<DesktopAPI> desktopAPI_;
  std::shared_ptr<UIPages> ui_;
  std::unique_ptr<Router> router_;

  // Made before the services that start tasks (they take it), destroyed
  // before everything its tasks use: the group waits for them.
  std::unique_ptr<TaskGroup> background_;

  int port_ = 0;  // set by Listen before serving, read-only afterwards
  // Last: servers whose requests outlived a stop go first, once those
  // requests have ended.
  std::unique_ptr<OutlivedServers> outlived_;
};

}  // namespace quillo::agent
