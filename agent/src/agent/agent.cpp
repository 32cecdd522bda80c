#include "agent/agent.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/netstate.h"
#include "agent/server.h"
#include "base/log.h"

namespace quillo::agent {

namespace {

constexpr std::size_t kMinShellSecret = 32;

}  // namespace

Result<void> mkdirAll(const std::string& dir, mode_t mode) {
  std::filesystem::path p(dir);
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  // Parents first; like the folder itself they are made for this user only.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto r = mkdirAll(p.parent_path().string(), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir " + dir, errno));
  }
  if (!std::filesystem::is_directory(p, ec)) return Fail("mkdir " + dir + ": not a directory");
  return {};
}

Agent::Agent(Options o, LogFunc l, std::unique_ptr<configStore> c, store::Store st,
             std::unique_ptr<index::Index> ix, std::unique_ptr<http::Client> cl, std::string sess)
    : opts(std::move(o)),
      log(std::move(l)),
      cfg(std::move(c)),
      store(std::move(st)),
      idx(std::move(ix)),
      client(std::move(cl)),
      secret(opts.Secret),
      session(std::move(sess)) {}

Result<std::unique_ptr<Agent>> Agent::New(Options opts) {
  LogFunc logger = opts.Logger ? opts.Logger : LogFunc([](std::string_view m) { log::Print(m); });
  if (opts.Vault == nullptr) return Fail("no cache key");
  if (auto r = mkdirAll(opts.DataDir, 0700); !r) return Fail(r.error());
  auto cfg = loadConfig(opts.DataDir);
  if (!cfg) return Fail(cfg.error());
  auto st =
      store::Store::Open((std::filesystem::path(opts.DataDir) / "cache").string(), *opts.Vault);
  if (!st) return Fail(st.error());
  auto idx = index::Index::New();
  if (!idx) return Fail(idx.error());
  std::string session = randomHex(32);
  // Proxies, time limits, connection reuse and gzip are the client layer's
  // own defaults; the agent adds its user-agent token.
  http::ClientOptions co;
  co.userAgent = userAgent(opts.Version);
  auto client = std::make_unique<http::Client>(co);
  std::unique_ptr<Agent> a(new Agent(std::move(opts), std::move(logger), std::move(*cfg),
                                     std::move(*st), std::move(*idx), std::move(client),
                                     std::move(session)));
  // Reachable until an attempt says otherwise; the users known from earlier runs.
  a->net = std::make_unique<netState>();
  a->ids = loadIdents(a->store);
  Agent* self = a.get();
  a->ui = std::make_unique<UIPages>(
      *a->cfg, a->store, *a->net, *a->client,
      [self](http::Request& r, std::string_view server, const http::ResponseSink& sink) {
        return self->forward(r, server, sink);
      },
      a->background, userAgent(a->opts.Version), a->log);
  return a;
}

SteadyClock::time_point Agent::now() const { return opts.Now ? opts.Now() : SteadyClock::now(); }

std::string homeFor(const Config& c) { return c.Connected ? "/app/" : "/__desktop/#welcome"; }

std::string Agent::home() { return homeFor(cfg->get()); }

std::string Agent::origin() const { return "127.0.0.1:" + std::to_string(port); }

void Agent::FromShell(std::string_view line) {
  auto parsed = ParseJSON(line);
  if (!parsed) return;
  const Json& j = *parsed;
  if (!j.is_null() && !j.is_object()) return;
  std::string type, newSecret;
  if (!ReadMember(j, "type", type) || !ReadMember(j, "secret", newSecret)) return;
  // The snapshot is kept as it came, null included; only its absence clears it.
  const Json* snapshot = Member(j, "update");

  if (type == "secret") {
    if (newSecret.size() < kMinShellSecret) return;
    std::lock_guard lock(mu);
    secret = std::move(newSecret);
  } else if (type == "update") {
    std::string raw = snapshot ? EncodeJSON(*snapshot) : std::string();
    std::lock_guard lock(mu);
    update = std::move(raw);
  }
}

std::string Agent::updateSnapshot() {
  std::lock_guard lock(mu);
  return update;
}

void Agent::toShell(const JsonMap& ev) {
  if (opts.Shell == nullptr) return;
  std::string line = "QUILLO_AGENT_EVENT " + EncodeJSON(ev) + "\n";
  std::lock_guard lock(shellMu);
  // A shell that went away is no reason to stop serving.
  (void)opts.Shell->Write(line);
}

}  // namespace quillo::agent
