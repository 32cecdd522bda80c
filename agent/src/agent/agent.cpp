#include "agent/agent.h"

#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "agent/desktop/connection_api.h"
#include "agent/desktop/desktop_api.h"
#include "agent/desktop/documents_api.h"
#include "agent/desktop/opened.h"
#include "agent/desktop/outbox_api.h"
#include "agent/desktop/status_api.h"
#include "agent/desktop/web/pages.h"
#include "agent/entry.h"
#include "agent/outbox/outbox.h"
#include "agent/passthrough/docs.h"
#include "agent/passthrough/offline.h"
#include "agent/passthrough/passthrough.h"
#include "agent/passthrough/questions.h"
#include "agent/router.h"
#include "agent/serve.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/netstate.h"
#include "agent/services/pins.h"
#include "agent/services/shell_link.h"
#include "agent/services/upstream.h"
#include "agent/sync/syncer.h"
#include "agent/webapp/ui.h"
#include "base/env.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/ticker.h"
#include "base/time.h"
#include "http/client.h"
#include "index/index.h"
#include "shellproto/messages.h"
#include "store/store.h"
#include "vault/age.h"

namespace quillo::agent {

namespace {

constexpr std::size_t kMinShellSecret = 32;

}  // namespace

Agent::Agent(Options o)
    : opts_(std::move(o)),
      log_(opts_.Logger ? opts_.Logger : LogFunc([](std::string_view m) { log::Print(m); })) {}

Agent::~Agent() = default;

Result<std::unique_ptr<Agent>> Agent::New(Options opts) {
  if (opts.Vault == nullptr) return Fail("no cache key");
  Env& files = opts.Files != nullptr ? *opts.Files : Env::Posix();
  if (auto r = files.mkdirAll(opts.DataDir, 0700); !r) return Fail(r.error());
  std::unique_ptr<Agent> a(new Agent(std::move(opts)));
  const Options& o = a->opts_;

  // Copies opened an hour ago or more have had their time.
  cleanOpened(files, o.DataDir, Time::Now());
  auto cfg = loadConfig(o.DataDir, files);
  if (!cfg) return Fail(cfg.error());
  a->cfg_ = std::move(*cfg);
  auto st =
      store::Store::Open((std::filesystem::path(o.DataDir) / "cache").string(), *o.Vault, files);
  if (!st) return Fail(st.error());
  a->store_ = std::make_unique<store::Store>(std::move(*st));
  auto idx = index::Index::New({}, index::Index::DefaultShards());
  if (!idx) return Fail(idx.error());
  a->idx_ = std::move(*idx);
  // Proxies, time limits, connection reuse and gzip are the client layer's
  // own defaults; the agent adds its user-agent token.
  http::ClientOptions co;
  co.userAgent = userAgent(o.Version);
  a->client_ = std::make_unique<http::Client>(co);
  // Reachable until an attempt says otherwise; the users known from earlier runs.
  a->net_ = std::make_unique<NetState>(Time::Now, o.Now);
  a->ids_ = loadIdents(*a->store_);
  a->shell_ = std::make_unique<ShellLink>(o.Shell);
  a->background_ = std::make_unique<TaskGroup>(o.Stop);
  a->upstream_ =
      std::make_unique<Upstream>(*a->client_, *a->net_, *a->ids_, *a->background_, o.Version);
  // An upload the server took is mirrored soon; the sync is made below.
  Agent* self = a.get();
  // A change of user stops a pass of another user before the index goes.
  a->docs_ = std::make_unique<LoadedDocs>(*a->store_, *a->idx_, *a->background_, a->log_,
                                          [self](std::string_view keepNs) {
                                            if (self->sync_) self->sync_->stopOthers(keepNs);
                                          });
  a->outbox_ =
      std::make_unique<Outbox>(*a->store_, *a->upstream_, a->log_, [self] { self->sync_->kick(); });
  Outbox& outbox = *a->outbox_;
  // Before anything is served: bodies that no list names were left by a kill
  // between an upload's commit and its list's save.
  std::set<std::string> swept;
  for (const Ident& id : a->ids_->all()) {
    if (swept.insert(id.ns()).second) outbox.sweep(id);
  }
  a->questions_ = std::make_unique<Questions>(*a->upstream_, *a->docs_);
  // The outbox sits above the offline answers: its rows come through a hook.
  a->offline_ =
      std::make_unique<OfflineAnswers>(*a->store_, *a->ids_, *a->docs_, [&outbox](const Ident& id) {
        std::vector<Json> rows;
        for (const auto& item : outbox.outbox(id)) rows.push_back(outboxRow(item));
        return rows;
      });
  // A pass sends the queued uploads before it fetches the list.
  a->sync_ = std::make_unique<Syncer>(SyncServices{*a->cfg_, *a->ids_, *a->store_, *a->idx_,
                                                   *a->upstream_, *a->docs_, outbox, a->log_});
  Syncer& sync = *a->sync_;
  TaskGroup& bg = *a->background_;
  a->pins_ = std::make_unique<Pins>(*a->store_);

  // The handlers, each with the services it uses.
  a->entry_ = std::make_shared<Entry>(*a->cfg_, *a->shell_, o.Secret, o.Now);
  // The sync and the outbox sit above the pass-through: what it asks of them
  // goes through its hooks.
  PassThroughHooks hooks;
  hooks.kick = [&sync] { sync.kick(); };
  hooks.forgetSync = [&sync](const Ident& id) { sync.forget(id); };
  hooks.trimFiles = [&sync, &bg](const Ident& id) { sync.trimFilesSoon(bg, id); };
  hooks.serveOutboxDoc = [&outbox](http::ResponseWriter& w, http::Request& r, const Ident& id,
                                   std::string_view docID, std::string_view sub) {
    return outbox.serveOutboxDoc(w, r, id, docID, sub);
  };
  hooks.handleUpload = [&outbox](http::ResponseWriter& w, http::Request& r,
                                 const std::string& server,
                                 const Ident& id) { outbox.handleUpload(w, r, server, id); };
  a->passThrough_ =
      std::make_shared<PassThrough>(*a->cfg_, *a->upstream_, *a->ids_, *a->store_, *a->docs_,
                                    *a->offline_, *a->questions_, a->log_, std::move(hooks));
  a->statusAPI_ = std::make_unique<StatusAPI>(*a->cfg_, *a->ids_, *a->net_, *a->shell_, *a->idx_,
                                              *a->pins_, sync, outbox, o.Version);
  a->connectionAPI_ =
      std::make_unique<ConnectionAPI>(*a->cfg_, *a->ids_, *a->net_, *a->shell_, *a->upstream_,
                                      *a->store_, *a->docs_, sync, bg, *a->statusAPI_);
  a->documentsAPI_ = std::make_unique<DocumentsAPI>(*a->cfg_, *a->ids_, *a->store_, *a->upstream_,
                                                    *a->docs_, *a->pins_, sync, bg, o.DataDir);
  a->outboxAPI_ = std::make_unique<OutboxAPI>(*a->cfg_, *a->ids_, outbox);
  a->desktopAPI_ = std::make_shared<DesktopAPI>(*a->statusAPI_, *a->connectionAPI_,
                                                *a->documentsAPI_, *a->outboxAPI_);
  a->ui_ = std::make_shared<UIPages>(*a->cfg_, *a->store_, *a->upstream_, bg, a->log_);

  // The route table.
  a->router_ = std::make_unique<Router>();
  Router& rt = *a->router_;
  rt.add(kEnterPath, a->entry_);
  rt.add(kDesktopAPIPrefix, a->desktopAPI_);
  rt.add("/__desktop/", std::make_shared<DesktopPages>());
  rt.add("/api/", a->passThrough_);
  rt.add("/app/", a->ui_);
  rt.setCatchAll(std::make_shared<HomeRedirect>(*a->cfg_));

  a->outlived_ = std::make_unique<OutlivedServers>();
  return a;
}

std::string Agent::Server() { return cfg_->get().Server; }

std::string Agent::home() { return homeFor(cfg_->get()); }

std::string Agent::origin() const { return entry_->origin(); }

void Agent::usePort(int port) {
  port_ = port;
  entry_->setPort(port);
}

void Agent::FromShell(std::string_view line) {
  auto m = shellproto::decodeShellMessage(line);
  if (!m) return;
  if (m->Type == "secret") {
    if (m->Secret.size() < kMinShellSecret) return;
    entry_->setSecret(std::move(m->Secret));
  } else if (m->Type == "update") {
    // Only the snapshot's absence clears it.
    shell_->setUpdateSnapshot(m->Update.value_or(""));
  }
}

Result<http::Listener> Agent::Listen(std::int64_t flagPort) {
  std::int64_t want = flagPort != 0 ? flagPort : cfg_->get().Port;
  std::optional<http::Listener> l;
  if (want > 0 && want <= 65535) {
    // A saved port that is taken is no failure: any free port will do.
    if (auto r = http::Listener::Listen("127.0.0.1", static_cast<std::uint16_t>(want)); r) {
      l.emplace(std::move(*r));
    }
  }
  if (!l) {
    auto r = http::Listener::Listen("127.0.0.1", 0);
    if (!r) return Fail(r.error());
    l.emplace(std::move(*r));
  }
  usePort(l->Port());
  // The same port next time keeps the origin, and with it the window's
  // cookies and storage. A port given with --port is never saved.
  if (flagPort == 0 && port_ != cfg_->get().Port) {
    (void)cfg_->update([&](Config& c) { c.Port = port_; });
  }
  return std::move(*l);
}

Result<void> Agent::Serve(const Context& stop, http::Listener& listener) {
  // What the window's first load after a start would pay for, done in the
  // background once the start is over (the ready line is out): the cipher
  // library's set-up (milliseconds, while the other requests wait on its
  // lock) and the stored application, read into memory.
  background_->go([](const Context&) { vault::PrepareAge(); });
  ui_->prepareStored();
  // The prober re-tries the server while it is down; it ends with serving.
  Context probing = stop.WithCancel();
  std::thread prober([this, probing] { upstream_->probe(probing, [this] { return Server(); }); });
  // A first pass at once, then every five minutes, when kicked and when the
  // server is back; a pass ends at its next request once serving stops.
  Context syncing = stop.WithCancel();
  std::thread syncLoop([this, syncing] { sync_->run(syncing); });
  // Copies opened with the system's application go once they have had their
  // hour, not only at the next start.
  Context cleaning = stop.WithCancel();
  std::thread cleaner([this, cleaning] {
    IntervalTicker ticks(kCleanOpenedEvery);
    Env& files = opts_.Files != nullptr ? *opts_.Files : Env::Posix();
    keepOpenedClean(cleaning, files, opts_.DataDir, ticks, [] { return Time::Now(); });
  });
  auto served = serveHTTP(stop, listener, Handler(), *outlived_);
  probing.Cancel();
  syncing.Cancel();
  cleaning.Cancel();
  prober.join();
  syncLoop.join();
  cleaner.join();
  return served;
}

http::Handler Agent::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { entry_->guard(w, r, *router_); };
}

bool Agent::requestsOutlivedStop() { return outlived_->any(); }

}  // namespace quillo::agent
