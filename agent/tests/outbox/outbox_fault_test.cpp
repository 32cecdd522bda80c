// The outbox under injected faults of the file system: call N of queueing an
// upload, or of flushing the queue, fails for N = 1, 2, ... until a run
// injects nothing. Every run leaves each upload queued (listed, with its
// body) or sent (or, when queueing, refused to the window), never both, and
// never a listed upload without its body.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/outbox/outbox.h"
#include "base/env.h"
#include "base/json.h"
#include "passthrough/world_fixture.h"
#include "support/recording.h"

namespace quillo::agent::testing {
namespace {

using quillo::testing::RecordingWriter;

constexpr std::string_view kBoundary = "fault-loop-boundary";

std::string form(const std::string& name) {
  std::string b(kBoundary);
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: text/plain\r\n\r\ncontent of " + name + "\r\n--" + b + "--\r\n";
}

class OutboxFaultTest : public WorldFixture<ServicesWorld> {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    if (HasFatalFailure()) return;
    auto st = store::Store::Open(dir.file("data") + "/cache", *world->vault, env);
    ASSERT_TRUE(st) << st.error().Text();
    faultyStore = std::make_unique<store::Store>(std::move(*st));
    plain = std::make_unique<Outbox>(st_(), *world->upstream, world->log(), nullptr);
  }

  const store::Store& st_() { return *world->store; }

  // An outbox as a fresh agent has it, on the file system that fails.
  std::unique_ptr<Outbox> faulty() {
    return std::make_unique<Outbox>(*faultyStore, *world->upstream, world->log(), nullptr);
  }

  RecordingWriter upload(Outbox& o, const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.path = r.rawPath = r.target = "/api/documents";
    r.headers.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    r.contentLength = static_cast<std::int64_t>(body.size());
    r.SetBody(std::make_unique<quillo::testing::StringReader>(body));
    RecordingWriter w;
    o.handleUpload(w, r, server, user);
    return w;
  }

  // The whole bodies the server took, oldest first.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    const Json log = fake->ctl("GET", "requests?path=/api/documents&method=POST&bodies=1");
    for (const auto& r : log["requests"]) {
      if (r["complete"] == true && !r["dropped"].get<bool>()) out.push_back(r["body"]);
    }
    return out;
  }

  // Starts a run from an empty queue and an empty server log.
  void clean() {
    env.reset();
    // A body whose removal failed is named by no list; it goes here.
    ASSERT_TRUE(st_().Drop(outboxNamespace(user)));
    ASSERT_TRUE(plain->saveOutbox(user, {}));
    fake->post("requests/clear");
  }

  // Each listed item has its body, and the bodies are those of the forms.
  void expectListedWithBodies(Outbox& view, long n) {
    for (const auto& it : view.outbox(user)) {
      auto body = st_().Read(outboxNamespace(user), it.ID);
      ASSERT_TRUE(body) << "call " << n << ": " << it.Filename << " listed without its body";
      EXPECT_EQ(body->body, form(it.Filename)) << "call " << n;
    }
  }

  FaultEnv env;
  std::unique_ptr<store::Store> faultyStore;
  std::unique_ptr<Outbox> plain;
};

TEST_F(OutboxFaultTest, QueueingLeavesEachUploadQueuedSentOrRefused) {
  long n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200) << "the loop never ends";
    ASSERT_NO_FATAL_FAILURE(clean());
    world->net.fail(Error("down"));
    auto box = faulty();
    env.failAt(n);
    auto w = upload(*box, form("a.txt"));
    env.failAt(0);

    const auto listed = plain->outbox(user);
    const auto sent = received();
    const bool queued = listed.size() == 1;
    EXPECT_LE(listed.size(), 1u) << "call " << n;
    EXPECT_FALSE(queued && !sent.empty()) << "call " << n << ": queued and sent";
    if (w.status == 200 && !queued) {
      // The copy could not begin: the upload was only forwarded.
      EXPECT_EQ(sent, std::vector<std::string>{form("a.txt")}) << "call " << n;
    } else if (w.status == 200) {
      EXPECT_EQ(ParseJSON(w.body)->value("document_id", ""), listed[0].ID) << "call " << n;
    } else {
      // Told it failed: nothing of it is kept.
      EXPECT_FALSE(queued) << "call " << n << ": " << w.status;
      EXPECT_EQ(st_().Usage(outboxNamespace(user)).files, 0) << "call " << n;
    }
    ASSERT_NO_FATAL_FAILURE(expectListedWithBodies(*plain, n));
    if (!env.injected()) {
      EXPECT_EQ(w.status, 200);
      EXPECT_TRUE(queued);
      break;
    }
  }
  // Beginning, writing, flushing, renaming and the folders, reading back,
  // the list read and saved.
  EXPECT_GE(n, 10);
}

TEST_F(OutboxFaultTest, FlushingLeavesEachUploadQueuedOrSentNeverBoth) {
  const std::vector<std::string> names = {"one.txt", "two.txt", "three.txt"};
  long n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200) << "the loop never ends";
    ASSERT_NO_FATAL_FAILURE(clean());
    world->net.fail(Error("down"));
    for (const auto& name : names) ASSERT_EQ(upload(*plain, form(name)).status, 200);
    world->net.ok();
    fake->post("requests/clear");

    auto box = faulty();
    env.failAt(n);
    (void)box->flushOutbox(Context::Background(), server, user);
    env.failAt(0);

    // What this process shows and would send next.
    std::set<std::string> queued;
    for (const auto& it : box->outbox(user)) queued.insert(it.Filename);
    const auto sent = received();
    for (const auto& name : names) {
      const bool wasSent = std::count(sent.begin(), sent.end(), form(name)) == 1;
      EXPECT_NE(queued.contains(name), wasSent) << "call " << n << ": " << name;
    }
    EXPECT_LE(sent.size(), names.size()) << "call " << n;
    ASSERT_NO_FATAL_FAILURE(expectListedWithBodies(*box, n));

    // Once the file system works again, each is sent once in all.
    ASSERT_TRUE(box->flushOutbox(Context::Background(), server, user)) << "call " << n;
    EXPECT_TRUE(box->outbox(user).empty()) << "call " << n;
    const auto all = received();
    for (const auto& name : names) {
      EXPECT_EQ(std::count(all.begin(), all.end(), form(name)), 1) << "call " << n << ": " << name;
    }
    if (!env.injected()) break;
  }
  EXPECT_GE(n, 6);
}

}  // namespace
}  // namespace quillo::agent::testing
