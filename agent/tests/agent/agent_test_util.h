// Helpers of the agent's unit tests: a folder of the test's own, an agent on
// it with a clock the test moves, a recorder of event lines, and an answer
// writer that keeps what a handler wrote.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/entry.h"
#include "agent/passthrough/docs.h"
#include "agent/passthrough/passthrough.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/shell_link.h"
#include "base/env.h"
#include "base/io.h"
#include "base/tasks.h"
#include "http/server.h"
#include "index/index.h"
#include "store/store.h"
#include "support/recording.h"
#include "support/temp_dir.h"
#include "vault/vault.h"

namespace quillo::agent {

// The unit tests' view of an agent's private services.
struct AgentTestAccess {
  static const Options& opts(Agent& a) { return a.opts_; }
  static ConfigStore& config(Agent& a) { return *a.cfg_; }
  static const store::Store& store(Agent& a) { return *a.store_; }
  static index::Index& index(Agent& a) { return *a.idx_; }
  static ShellLink& shell(Agent& a) { return *a.shell_; }
  static LoadedDocs& docs(Agent& a) { return *a.docs_; }
  static Entry& entry(Agent& a) { return *a.entry_; }
  static PassThrough& passThrough(Agent& a) { return *a.passThrough_; }
  static TaskGroup& background(Agent& a) { return *a.background_; }
  static Idents& idents(Agent& a) { return *a.ids_; }
  static void usePort(Agent& a, int port) { a.usePort(port); }
};

}  // namespace quillo::agent

namespace quillo::agent::testing {

using quillo::testing::TempDir;

using quillo::testing::RecordingWriter;
using quillo::testing::WriteRecorder;

// A clock that moves only when the test says so.
struct FakeClock {
  SteadyClock::time_point t = SteadyClock::time_point(std::chrono::hours(1000));
  void advance(SteadyClock::duration d) { t += d; }
};

// An agent on a folder of its own, with the port it would have after Listen.
class AgentFixture : public ::testing::Test {
 protected:
  static constexpr int kPort = 41234;
  static constexpr std::string_view kFirstSecret = "first-secret";

  void SetUp() override { start(); }

  void start() {
    auto key = vault::Generate();
    ASSERT_TRUE(key) << key.error().Text();
    auto v = vault::Vault::New(*key);
    ASSERT_TRUE(v) << v.error().Text();
    vault_ = std::make_unique<vault::Vault>(std::move(*v));
    Options o;
    o.DataDir = dir.file("data");
    o.Secret = std::string(kFirstSecret);
    o.Vault = vault_.get();
    o.Version = std::string(kVersion);
    o.Logger = [this](std::string_view m) {
      std::lock_guard lock(logMu);
      logged.emplace_back(m);
    };
    o.Shell = &events;
    o.Now = [this] { return clock.t; };
    o.Files = files;
    auto a = Agent::New(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    agent = std::move(*a);
    AgentTestAccess::usePort(*agent, kPort);
  }

  std::string origin() const { return "127.0.0.1:" + std::to_string(kPort); }

  // A request as the window would send it, with the session cookie.
  http::Request request(std::string_view method, std::string_view target) {
    http::Request r;
    r.method = std::string(method);
    r.target = std::string(target);
    auto q = r.target.find('?');
    r.rawPath = r.target.substr(0, q);
    r.path = r.rawPath;
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    r.host = origin();
    r.headers.Add("Host", origin());
    r.headers.Add("Cookie", "quillo_desktop=" + entry().session());
    return r;
  }

  RecordingWriter serve(http::Request& r) {
    RecordingWriter w;
    agent->Handler()(w, r);
    return w;
  }

  std::vector<std::string> eventLines() { return events.writes(); }

  // The agent's services.
  const Options& opts() { return AgentTestAccess::opts(*agent); }
  ConfigStore& cfg() { return AgentTestAccess::config(*agent); }
  const store::Store& store() { return AgentTestAccess::store(*agent); }
  index::Index& idx() { return AgentTestAccess::index(*agent); }
  ShellLink& shell() { return AgentTestAccess::shell(*agent); }
  LoadedDocs& docs() { return AgentTestAccess::docs(*agent); }
  Entry& entry() { return AgentTestAccess::entry(*agent); }
  TaskGroup& background() { return AgentTestAccess::background(*agent); }

  TempDir dir;
  Env* files = nullptr;  // the agent's file system; none: the operating system's
  FakeClock clock;
  WriteRecorder events;
  std::mutex logMu;
  std::vector<std::string> logged;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<Agent> agent;
};

}  // namespace quillo::agent::testing
