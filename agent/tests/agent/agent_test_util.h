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
#include "base/io.h"
#include "http/server.h"
#include "support/temp_dir.h"
#include "vault/vault.h"

namespace quillo::agent::testing {

using quillo::testing::TempDir;

// Keeps every Write as one entry, so a test can tell whole lines from pieces.
class WriteRecorder : public Writer {
 public:
  using Writer::Write;
  Result<void> Write(const void* buf, std::size_t n) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(static_cast<const char*>(buf), n);
    return {};
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// An answer kept in memory.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<void> Write(const void* buf, std::size_t n) override {
    if (status == 0) status = 200;
    body.append(static_cast<const char*>(buf), n);
    return {};
  }
  Result<void> Flush() override {
    if (status == 0) status = 200;
    return {};
  }
  void Abort() override { aborted = true; }
  bool HeaderWritten() const override { return status != 0; }
  int Status() const override { return status; }

  http::Headers headers;
  int status = 0;
  std::string body;
  bool aborted = false;
};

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
    auto a = Agent::New(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    agent = std::move(*a);
    agent->port = kPort;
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
    r.headers.Add("Cookie", "quillo_desktop=" + agent->session);
    return r;
  }

  RecordingWriter serve(http::Request& r) {
    RecordingWriter w;
    agent->Handler()(w, r);
    return w;
  }

  std::vector<std::string> eventLines() { return events.writes(); }

  TempDir dir;
  FakeClock clock;
  WriteRecorder events;
  std::mutex logMu;
  std::vector<std::string> logged;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<Agent> agent;
};

}  // namespace quillo::agent::testing
