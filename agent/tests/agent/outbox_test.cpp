// The outbox and the offline answers to questions, on the services an agent
// builds, against the fake document server.
#include "agent/outbox/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_util.h"
#include "agent/outbox/ask.h"
#include "agent/services/netstate.h"
#include "agent/sync/syncer.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "re2/re2.h"
#include "support/fake_server.h"
#include "sync/sync_test_util.h"

namespace quillo::agent::testing {
namespace {

// Used both in the body and in the Content-Type header; a form can be split into its parts only
// while the two agree.
constexpr std::string_view kBoundary = "----QuilloTestBoundary7MA4YWxk";

std::string contentType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// A form as a browser sends it: a text field, then the file.
std::string form(std::string_view fileName, std::string_view type, std::string_view data,
                 std::string_view partName = "file") {
  // Delimiters are the boundary with two more dashes in front, and the last one has two behind it
  // as well. The text field comes first, so a reader has to pass over a part without a file name
  // before it meets the file.
  std::string b(kBoundary);
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"" + std::string(partName) + "\"; filename=\"" +
         std::string(fileName) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n" +
         std::string(data) + "\r\n--" + b + "--\r\n";
}

// Builds the outbox and the question handler on the services of the sync fixture and calls their
// handlers directly, with no listener or guard in front. Tests steer reachability through
// world->net, and compare the list from ids() with the stored files from bodies(), which have to
// agree.
class OutboxTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // The callback only counts its calls, so a test can tell when an upload triggers it without a
    // sync loop running.
    outbox = std::make_unique<Outbox>(st(), *world->upstream, world->log(), [this] { ++kicks; });
    questions = std::make_unique<Questions>(*world->upstream, *world->docs);
  }
  void TearDown() override {
    // Built on the store and the upstream of the fixture, so it goes before the fixture's own
    // teardown runs.
    outbox.reset();
    SyncFixture::TearDown();
  }

  // Takes the server to be unreachable, as after a failed attempt just now.
  void goOffline() { world->net.fail(Error("connection refused")); }

  http::Request post(std::string_view path, std::string body, std::string type) {
    http::Request r;
    r.method = "POST";
    r.path = r.rawPath = r.target = std::string(path);
    r.headers.Set("Content-Type", type);
    r.headers.Set("Authorization", "Bearer " + user.Token);
    // Taken before the body is moved into the reader below; afterwards the string could no longer
    // be relied on for its length.
    r.contentLength = static_cast<std::int64_t>(body.size());
    r.SetBody(std::make_unique<quillo::testing::StringReader>(std::move(body)));
    return r;
  }

  RecordingWriter upload(std::string body, std::string type = contentType()) {
    auto r = post("/api/documents", std::move(body), std::move(type));
    RecordingWriter w;
    outbox->handleUpload(w, r, server, user);
    return w;
  }

  RecordingWriter ask(std::string body) {
    auto r = post("/api/ask", std::move(body), "application/json");
    RecordingWriter w;
    questions->handleAsk(w, r, server, user);
    return w;
  }

  // Calls the outbox as a router would. When it reports that it did not answer, the writer is left
  // untouched with status 0, and the request is for someone else to serve.
  RecordingWriter doc(std::string_view docID, std::string_view sub, bool* answered = nullptr) {
    http::Request r;
    r.method = "GET";
    RecordingWriter w;
    bool a = outbox->serveOutboxDoc(w, r, user, docID, sub);
    if (answered) *answered = a;
    return w;
  }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& it : outbox->outbox(user)) out.push_back(it.ID);
    return out;
  }
  // Counts the stored bodies, whether or not the list names them, which is how orphans and
  // leftovers show.
  int bodies() { return st().Usage(outboxNamespace(user)).files; }
  // Gives an empty string when the answer is not JSON or names no document, so a later comparison
  // of IDs fails rather than the parse.
  std::string queuedID(const RecordingWriter& w) {
    auto j = ParseJSON(w.body);
    return j ? j->value("document_id", "") : "";
  }

  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<Questions> questions;
  std::atomic<int> kicks{0};
};

// ---- queuing ----

TEST_F(OutboxTest, AnUploadWhileOfflineIsQueuedWithoutTryingTheServer) {
  goOffline();
  // The name has both kinds of separator; only what follows the last of them is kept, so the list
  // shows the bare file name.
  auto w = upload(form("dir\\sub/חוזה.pdf", "application/pdf", "%PDF-1.4 data"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("X-Quillo-Offline"), "1");
  // Members come sorted by name. The hash is empty, and the made-up ID is "local-" with 32 hex
  // digits.
  EXPECT_TRUE(RE2::FullMatch(
      w.body, R"(\{"deduped":false,"document_id":"local-[0-9a-f]{32}","queued":true,)"
              R"("sha256":""\}\n)"))
      << w.body;
  EXPECT_EQ(fake->count("/api/documents"), 0u);

  auto items = outbox->outbox(user);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ID, queuedID(w));
  EXPECT_EQ(items[0].Filename, "חוזה.pdf");
  EXPECT_EQ(items[0].MimeType, "application/pdf");
  // Only the file's own bytes count, not the form around them: "%PDF-1.4" is 8, the space 1 and
  // "data" 4.
  EXPECT_EQ(items[0].Size, 13);
  EXPECT_EQ(items[0].ContentType, contentType());
  EXPECT_EQ(world->lines().back(), "upload queued until the server is back (1 waiting)");

  upload(form("b.txt", "text/plain", "x"));
  EXPECT_EQ(world->lines().back(), "upload queued until the server is back (2 waiting)");
  EXPECT_EQ(bodies(), 2);
}

TEST_F(OutboxTest, AForwardedUploadLeavesNothingAndKicksOnlyOnSuccess) {
  auto w = upload(form("a.pdf", "application/pdf", "file bytes"));
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.Get("X-Quillo-Offline"), "");
  EXPECT_EQ(ParseJSON(w.body)->value("deduped", true), false);
  EXPECT_EQ(kicks, 1);
  auto docs = fake->ctl("GET", "documents")["documents"];
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["filename"], "a.pdf");
  EXPECT_EQ(docs[0]["size"], 10);

  // A 500 is still an answer: it is handed to the client as it is, nothing is queued, and the
  // count of kicks stays at 1 from the upload before.
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"status", 500}});
  w = upload(form("b.pdf", "application/pdf", "more"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(kicks, 1);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(bodies(), 0);
}

TEST_F(OutboxTest, AForwardThatBreaksOffMidwayQueuesTheWholeBody) {
  // The body is 307,200 bytes of file data plus the form, and the server hangs up after 102,400.
  // What was already sent on must still be in the queued copy, so the forward cannot simply
  // consume the request.
  const std::string data(300 << 10, 'q');
  const std::string body = form("big.bin", "application/octet-stream", data);
  fake->rule(Json{{"path", "/api/documents"},
                  {"method", "POST"},
                  {"drop", true},
                  {"drop_after", 100 << 10},
                  {"times", 1}});
  auto w = upload(body);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.Get("X-Quillo-Offline"), "1");
  auto items = outbox->outbox(user);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Size, static_cast<std::int64_t>(data.size()));
  auto stored = st().Read(outboxNamespace(user), items[0].ID);
  ASSERT_TRUE(stored);
  // Compared byte for byte with the whole form: the flush later sends these bytes again under the
  // same Content-Type, so a missing start would ruin the upload.
  EXPECT_EQ(stored->body, body);
  EXPECT_EQ(stored->meta.ContentType, contentType());
  EXPECT_EQ(stored->meta.Status, 0);
  // The failure counts: the next request is answered without trying.
  EXPECT_TRUE(world->upstream->offline());
}

TEST_F(OutboxTest, WhatIsNoFileUploadIsRefusedOfflineAndForwardedOnline) {
  struct Case {
    const char* name;
    std::string body, type, error;
  };
  // The forms here fail at different depths: the type, the boundary, the part's name, the part
  // itself. The last keeps 170 bytes, which end in the Content-Disposition line of the file part,
  // before the file name has begun.
  const std::vector<Case> cases = {
      {"no part named file", form("a.pdf", "application/pdf", "x", "other"), contentType(),
       "the upload has no file"},
      {"json", R"({"file":"x"})", "application/json", "not a file upload"},
      {"an empty boundary", form("a.pdf", "application/pdf", "x"),
       "multipart/form-data; boundary=", "not a file upload"},
      {"a body cut inside the file", form("a.pdf", "application/pdf", "x").substr(0, 170),
       contentType(), "the upload has no file"},
  };
  for (const auto& c : cases) {
    fake->post("up");
    // Marked again for each case, so that none depends on the reachability the one before it left
    // behind.
    goOffline();
    auto w = upload(c.body, c.type);
    EXPECT_EQ(w.status, 400) << c.name;
    EXPECT_EQ(w.body, EncodeJSON(Json{{"error", c.error}}) + "\n") << c.name;
    EXPECT_EQ(bodies(), 0) << c.name;
  }
  EXPECT_TRUE(ids().empty());

  // Online the same JSON body is not judged here but passed on. The count of 1 below also shows
  // that none of the offline cases reached the server.
  world->net.ok();
  auto w = upload(R"({"file":"x"})", "application/json");
  EXPECT_EQ(w.status, 400);  // the fake server's own refusal
  EXPECT_EQ(fake->count("/api/documents"), 1u);
}

// ---- the flush ----

TEST_F(OutboxTest, TheFlushSendsInOrderAndStopsAtATransportError) {
  goOffline();
  std::vector<std::string> queued;
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    queued.push_back(queuedID(upload(form(name, "text/plain", name))));
  }
  world->net.ok();
  // The first is taken, the second meets a reset connection.
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"status", 200}, {"times", 1}});
  // Rules limited to one use are taken in turn, so the second send is cut off and a third, if it
  // were tried, would find no rule and be accepted.
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"drop", true}, {"times", 1}});
  auto r = outbox->flushOutbox(Context::Background(), server, user);
  // A broken connection makes the flush report failure. A refusal by the server does not: the pass
  // with the 422 answers further down returns success.
  EXPECT_FALSE(r);
  EXPECT_EQ(ids(), (std::vector<std::string>{queued[1], queued[2]}));
  // The break says nothing about the upload itself, so it is not counted as an attempt and leaves
  // no error on the items that wait.
  for (const auto& it : outbox->outbox(user)) {
    EXPECT_EQ(it.Attempts, 0);
    EXPECT_EQ(it.Error, "");
  }
  EXPECT_EQ(bodies(), 2);
  EXPECT_EQ(fake->count("/api/documents"), 2u);
  EXPECT_TRUE(world->upstream->offline());

  // Sent whole, with the user's token and the agent's user agent.
  world->net.ok();
  // Works only because reachability was set back just above; the reset connection had marked the
  // server as offline.
  ASSERT_TRUE(outbox->flushOutbox(Context::Background(), server, user));
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(bodies(), 0);
  auto sent = fake->ctl("GET", "requests?path=/api/documents&bodies=1")["requests"];
  // Two requests from the first flush, "one" and the dropped "two", then "two" again and "three",
  // which makes the last index 3.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3]["body"], form("three.txt", "text/plain", "three.txt"));
  EXPECT_EQ(sent[3]["headers"]["authorization"], "Bearer " + user.Token);
  EXPECT_EQ(sent[3]["headers"]["content-type"], contentType());
  EXPECT_EQ(sent[3]["headers"]["user-agent"], world->upstream->userAgent());
  auto docs = fake->ctl("GET", "documents")["documents"];
  // Three uploads were accepted but two documents exist, since the first got its 200 from the rule
  // and was never taken in by the fake server.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(world->lines().back(), "queued upload sent");
}

TEST_F(OutboxTest, ARefusedUploadKeepsItsPlaceAndCountsTheRefusals) {
  goOffline();
  std::string first = queuedID(upload(form("one.txt", "text/plain", "1")));
  std::string second = queuedID(upload(form("two.txt", "text/plain", "2")));
  world->net.ok();
  // Two uses, one for each item: a refused upload does not stop the pass, and the next one is
  // still tried.
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"status", 422}, {"times", 2}});
  ASSERT_TRUE(outbox->flushOutbox(Context::Background(), server, user));
  EXPECT_EQ(ids(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(outbox->outbox(user)[1].Error, "the server refused it (422)");

  // Its body gone, an item counts as refused with 410 and is never sent;
  // the one behind it goes.
  st().Delete(outboxNamespace(user), first);
  ASSERT_TRUE(outbox->flushOutbox(Context::Background(), server, user));
  auto items = outbox->outbox(user);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ID, first);
  // One refusal with 422 from the first pass and one with 410 from the second; the error text is
  // that of the latest.
  EXPECT_EQ(items[0].Attempts, 2);
  EXPECT_EQ(items[0].Error, "the server refused it (410)");
  // Pins the last two members and their order in the JSON form of an item.
  EXPECT_TRUE(HasSuffix(EncodeJSON(items[0].toJSON()),
                        R"x("attempts":2,"error":"the server refused it (410)"})x"));
  // Two refused sends and the second item's resend. The item without a body was counted as refused
  // without a request.
  EXPECT_EQ(fake->count("/api/documents"), 3u);
}

TEST_F(OutboxTest, ARefusedTokenIsForgotten) {
  goOffline();
  upload(form("one.txt", "text/plain", "1"));
  world->net.ok();
  fake->post("tokens/revoke", Json{{"token", user.Token}});
  ASSERT_TRUE(outbox->flushOutbox(Context::Background(), server, user));
  // A 401 during a flush also drops the token from the known identities, while the upload keeps
  // its place in the list with the refusal noted.
  EXPECT_FALSE(world->ids->lookup(user.Token));
  EXPECT_EQ(outbox->outbox(user)[0].Error, "the server refused it (401)");
}

// ---- the pending document ----

TEST_F(OutboxTest, AQueuedUploadIsAPendingDocument) {
  goOffline();
  // The P ends the hex escape, as it is no hex digit, so the data is 10 bytes: one for the escape
  // and nine characters.
  std::string id = queuedID(upload(form("scan.png", "image/png", "\x89PNG bytes")));
  auto row = doc(id, "");
  EXPECT_EQ(row.status, 200);
  // The outbox is the proper source for a queued document, so its answer is not marked as an
  // offline substitute.
  EXPECT_EQ(row.headers.Get("X-Quillo-Offline"), "");
  auto j = ParseJSON(row.body);
  ASSERT_TRUE(j);
  // Pins the number of members, so that adding or dropping one in the pending row is noticed here.
  EXPECT_EQ(j->size(), 18u);
  EXPECT_EQ((*j)["queued_offline"], true);
  EXPECT_EQ((*j)["file_size_bytes"], 10);
  EXPECT_EQ((*j)["original_filename"], "scan.png");
  EXPECT_EQ(j->begin().key(), "ai_status");  // members in the order of their names

  auto file = doc(id, "file");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "\x89PNG bytes");
  EXPECT_EQ(file.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(file.headers.Get("Cache-Control"), "no-store");

  auto text = doc(id, "text");
  // The outbox answers this itself instead of declining: the document is known, it just has no
  // text until the server has processed it.
  EXPECT_EQ(text.status, 404);
  EXPECT_EQ(text.body, "{\"error\":\"not processed yet\"}\n");

  bool answered = true;
  auto other = doc("local-00000000000000000000000000000000", "", &answered);
  EXPECT_FALSE(answered);
  EXPECT_EQ(other.status, 0);

  // Takes away the list entry and the stored body together; the document is no longer answered for
  // and no file stays behind.
  outbox->remove(user, id);
  doc(id, "", &answered);
  EXPECT_FALSE(answered);
  EXPECT_EQ(bodies(), 0);
}

TEST_F(OutboxTest, AQueuedFileIsServedAsADownloadThatRunsNothing) {
  goOffline();
  struct Case {
    std::string name, type, disposition;
  } cases[] = {
      {"page.html", "text/html", "attachment; filename*=UTF-8''page.html"},
      {"pic.svg", "image/svg+xml", "attachment; filename*=UTF-8''pic.svg"},
      {"חוזה 1.pdf", "application/pdf",
       "attachment; filename*=UTF-8''%D7%97%D7%95%D7%96%D7%94%201.pdf"},
  };
  // The type is served as the upload declared it, so the other headers have to keep the content
  // from running. The Hebrew name is percent-encoded as UTF-8, two bytes a letter, and its space
  // as %20, directly before "1.pdf".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = queuedID(upload(form(c.name, c.type, "<script>alert(1)</script>")));
    auto file = doc(id, "file");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(file.headers.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(file.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(file.headers.Get("Content-Security-Policy"), "sandbox; default-src 'none'");
  }
}

// A body that breaks off after its text, as a client that hangs up mid-way.
class CutReader : public Reader {
 public:
  explicit CutReader(std::string s) : text_(std::move(s)) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    auto k = text_.Read(buf, n);
    // The inner reader reports its end as 0 bytes. Turning that into an error makes the cut look
    // like a lost connection, not a body that is complete.
    if (k && *k == 0) return Fail(ErrUnexpectedEOF());
    return k;
  }

 private:
  quillo::testing::StringReader text_;
};

TEST_F(OutboxTest, AnUploadCutOffByTheClientIsRefusedAsItsFault) {
  const std::string body = form("a.pdf", "application/pdf", std::string(100 << 10, 'x'));
  for (bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    if (offline) goOffline();
    auto r = post("/api/documents", "", contentType());
    // The length promises the whole form while the reader holds half of it. Both replace the empty
    // body that post() set up.
    r.contentLength = static_cast<std::int64_t>(body.size());
    r.SetBody(std::make_unique<CutReader>(body.substr(0, body.size() / 2)));
    RecordingWriter w;
    outbox->handleUpload(w, r, server, user);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"error\":\"the request body could not be read\"}\n");
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(bodies(), 0);
    // Ends the offline state of the first turn, so that the second turn takes the path that
    // forwards to the server.
    world->net.reset();
  }
  // The server is not blamed for the client's fault.
  EXPECT_FALSE(world->upstream->offline());
}

// Each accepted upload leaves the saved list before the next is sent, and
// no list lock is held while one is: an upload is queued meanwhile.
TEST_F(OutboxTest, EachAcceptedUploadLeavesTheListBeforeTheNextIsSent) {
  goOffline();
  std::vector<std::string> queued;
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    queued.push_back(queuedID(upload(form(name, "text/plain", name))));
  }
  world->net.ok();
  // The first upload is accepted at once and the second is held by the server, which freezes the
  // flush in the middle of a send.
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"status", 200}, {"times", 1}});
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"hold", true}, {"times", 1}});
  // On its own thread, because the call does not return while the server holds the second request.
  auto flushed = std::async(
      std::launch::async, [&] { return outbox->flushOutbox(Context::Background(), server, user); });
  ASSERT_TRUE(fake->waitFor("/api/documents", 2));

  // The second is in flight: the saved list names the second and third only.
  EXPECT_EQ(ids(), (std::vector<std::string>{queued[1], queued[2]}));
  EXPECT_EQ(bodies(), 2);
  // Reachability is marked as lost first, so the fourth upload is queued rather than forwarded,
  // and has to change the list while the flush is still sending.
  auto queuing = std::async(std::launch::async, [&] {
    goOffline();
    return upload(form("four.txt", "text/plain", "four"));
  });
  // The limit turns an upload stuck on a lock into a failed check instead of a hanging run.
  const bool answered = queuing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Comes before the assertion on purpose: a future from std::async waits in its destructor, so
  // leaving the test with the request still held would block for good.
  fake->post("release");
  ASSERT_TRUE(answered) << "an upload waited for the flush's send";
  EXPECT_EQ(queuing.get().status, 200);
  world->net.ok();
  ASSERT_TRUE(flushed.get());
  // The one queued during the flush went with it.
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(bodies(), 0);
  // One request for each of the four uploads, so none was sent twice although the list changed
  // during the flush.
  EXPECT_EQ(fake->count("/api/documents"), 4u);
}

// The steady clock of a reachability state, moved by the test and read by
// the sync loop's thread as well.
class MovedClock {
 public:
  using SteadyClock = std::chrono::steady_clock;
  // A fixed start plus what the test has added: time stands still until advance() is called, and
  // no real waiting enters the measurement.
  SteadyClock::time_point now() const {
    return SteadyClock::time_point(std::chrono::hours(1000)) + SteadyClock::duration(moved_.load());
  }
  void advance(SteadyClock::duration d) { moved_ += d.count(); }

 private:
  std::atomic<SteadyClock::rep> moved_{0};
};

// Ticks at once, each moving the clock one probe tick, until `done` says so
// (or after `most` ticks).
class ClockTicks : public Ticker {
 public:
  ClockTicks(MovedClock& clock, std::function<bool()> done, int most)
      : clock_(clock), done_(std::move(done)), left_(most) {}
  bool next(const Context& ctx) override {
    // The counter goes down only when neither of the other conditions ends the ticks. With a limit
    // of 1 the first call succeeds and the second stops, so a server that is never found cannot
    // keep the prober running.
    if (ctx.Done() || done_() || left_-- == 0) return false;
    clock_.advance(kProbeTick);
    return true;
  }

 private:
  MovedClock& clock_;
  std::function<bool()> done_;
  int left_;
};

// The server's return is found within 2 s by the prober (on its clock), and
// that sends the queued upload at once: no kick, no tick of the sync's
// period (an hour).
TEST_F(OutboxTest, TheServersReturnSendsTheQueuedUploadsAtOnce) {
  MovedClock clock;
  NetState net(Time::Now, [&] { return clock.now(); });
  // Has its own reachability state on the moved clock, in place of the fixture's, so the prober
  // and the sync loop below see the same one.
  Upstream up(world->client, net, *world->ids, world->background, "0.1.11");
  outbox = std::make_unique<Outbox>(st(), up, world->log(), [this] { ++kicks; });
  SyncOptions so;
  // Far longer than the test runs, so a resend cannot be put down to the regular period.
  so.Period = std::chrono::hours(1);
  so.FlushOutbox = [&](const Context& ctx, const Ident& id, const std::string& s) {
    return outbox->flushOutbox(ctx, s, id);
  };
  Syncer loop(SyncServices{*world->cfg, *world->ids, st(), idx(), up, *world->docs, world->log()},
              so);

  // The server goes away: the upload's forward fails and it is queued; the
  // loop's first pass fails to send it.
  fake->post("down");
  ASSERT_EQ(upload(form("one.txt", "text/plain", "one")).status, 200);
  ASSERT_EQ(ids().size(), 1u);
  Context stop = Context::Background().WithCancel();
  std::thread running([&] { loop.run(stop); });
  // Kept in a variable and checked after the join. An assertion that returned here would destroy a
  // thread that is still joinable, which ends the process.
  const bool firstPassFailed = fake->waitFor("/api/documents", 2);
  fake->post("up");
  const auto failedAt = clock.now();

  ClockTicks ticks(
      clock, [&] { return net.snapshot().Online; }, 100);
  // Runs on the test's own thread and comes back once the ticker stops, either because the state
  // went online or because the ticks ran out.
  probe(
      stop, net, ticks, [&] { return server; },
      [&](const Context& ctx, const std::string& s) { return up.ping(ctx, s); });
  // Measured on the moved clock, so it is the number of ticks taken times kProbeTick, however slow
  // the machine is.
  const auto found = clock.now() - failedAt;
  const bool sent = fake->waitFor("/api/documents", 3);
  stop.Cancel();
  running.join();
  // The outbox holds on to the local upstream, so it has to go before that does at the end of the
  // test.
  outbox.reset();

  ASSERT_TRUE(firstPassFailed);
  EXPECT_TRUE(net.snapshot().Online);
  EXPECT_LE(found, std::chrono::seconds(2));
  ASSERT_TRUE(sent) << "the queued upload was not sent after the server came back";
  auto posts = fake->ctl("GET", "requests?path=/api/documents&bodies=1")["requests"];
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2]["body"], form("one.txt", "text/plain", "one"));
  // The callback was never used, so the resend came from the change in reachability and not from a
  // kick.
  EXPECT_EQ(kicks.load(), 0);
}

// A body that no list names (a kill between its commit and the list's save)
// goes; the listed ones stay, and a list that does not read keeps them all.
TEST_F(OutboxTest, TheSweepRemovesTheBodiesNoListNames) {
  goOffline();
  std::string listed = queuedID(upload(form("one.txt", "text/plain", "1")));
  // Stores a body under the user's outbox without touching the list, which is the state a kill
  // between the two writes leaves.
  auto orphan = [&](const std::string& id) {
    ASSERT_TRUE(st().Put(outboxNamespace(user), store::Meta{id, 0, contentType(), "", Time()},
                         form("lost.txt", "text/plain", "lost")));
  };
  orphan("local-00000000000000000000000000000001");
  ASSERT_EQ(bodies(), 2);
  outbox->sweep(user);
  EXPECT_EQ(bodies(), 1);
  EXPECT_EQ(ids(), std::vector<std::string>{listed});
  EXPECT_TRUE(st().Has(outboxNamespace(user), listed));

  orphan("local-00000000000000000000000000000002");
  // Overwrites the saved list itself, which lives under the user's own namespace and not beside
  // the bodies.
  ASSERT_TRUE(
      st().Put(user.ns(), store::Meta{std::string(kOutboxKey), 200, "", "", Time()}, "not json"));
  outbox->sweep(user);
  // With no readable list an orphan cannot be told from a queued upload, so the sweep removes
  // neither of the two.
  EXPECT_EQ(bodies(), 2);
}

// ---- questions ----

class AskTest : public OutboxTest {
 protected:
  // The index answers for the user whose list is loaded.
  void SetUp() override {
    OutboxTest::SetUp();
    world->docs->setDocs(user, {});
  }
  void put(const std::string& id, const std::string& name, const std::string& summary,
           const std::string& body) {
    index::IndexDoc d;
    d.ID = id;
    d.Filename = name;
    d.Summary = summary;
    d.Body = body;
    ASSERT_TRUE(idx().Put(d));
  }
};

TEST_F(AskTest, TheOpeningTextsHaveTheirExactLengths) {
  goOffline();
  put("d1", "lease.pdf", "", "apartment lease contract");
  struct Case {
    std::string question;
    std::size_t openingBytes;
    bool hits;
  };
  // Lengths are in bytes. Questions with Hebrew in them get a different opening, even when mixed:
  // 142 against 110 with hits, 221 against 154 without.
  for (const Case& c : std::vector<Case>{{"lease contract", 110, true},
                                         {"חוזה lease", 142, true},
                                         {"nothing matches", 154, false},
                                         {"שום דבר", 221, false}}) {
    auto w = ask(EncodeJSON(Json{{"question", c.question}}));
    ASSERT_EQ(w.status, 200);
    auto j = ParseJSON(w.body);
    ASSERT_TRUE(j);
    std::string answer = (*j)["answer"];
    // With hits the opening is all that precedes the first numbered entry; without hits it is the
    // whole answer.
    std::size_t opening = c.hits ? answer.find("1. ") : answer.size();
    EXPECT_EQ(opening, c.openingBytes) << c.question;
    EXPECT_EQ((*j)["mode"], "offline");
    EXPECT_EQ((*j)["question"], c.question);
    EXPECT_EQ((*j)["sources"].size(), c.hits ? 1u : 0u);
    EXPECT_EQ(w.headers.Get("X-Quillo-Offline"), "1");
  }
}

TEST_F(AskTest, NamesAreEscapedSourcesAreNotAndAtMostEightAreListed) {
  goOffline();
  // The first two rank highest.
  put("d0", "a_b*[c].pdf", "the *main* lease", "lease lease lease lease");
  put("d1", "plain.pdf", "", "lease lease lease lease");
  // Ten more matches make twelve in all, so the limit of eight has something to cut.
  for (int i = 2; i < 12; ++i) {
    put("d" + std::to_string(i), "n" + std::to_string(i), "", "lease and many other words here");
  }
  auto w = ask(R"({"question":"lease?"})");
  auto j = ParseJSON(w.body);
  ASSERT_TRUE(j);
  const std::string answer = (*j)["answer"];
  // The name and the summary are escaped, as the answer is Markdown. The next check shows that a
  // document without a summary ends its line after the name, with no dash.
  EXPECT_NE(answer.find("**a\\_b\\*\\[c\\].pdf** \u2014 the \\*main\\* lease\n"), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("**plain.pdf**\n"), std::string::npos) << answer;
  EXPECT_EQ((*j)["sources"].size(), 8u);
  EXPECT_NE(answer.find("\n8. "), std::string::npos);
  EXPECT_EQ(answer.find("\n9. "), std::string::npos);
  for (const auto& s : (*j)["sources"]) {
    // Sources are data and not Markdown, so the name has to come through without backslashes.
    if (s["document_id"] == "d0") {
      EXPECT_EQ(s["filename"], "a_b*[c].pdf");
    }
    EXPECT_EQ(s["chunk_index"], 0);
    EXPECT_EQ(s.begin().key(), "document_id");
  }
  // The backslash is escaped too; otherwise one already in a name would cancel the one put before
  // the next character.
  EXPECT_EQ(mdEscape("\\*_`[]x"), "\\\\\\*\\_\\`\\[\\]x");
  EXPECT_EQ(mdEscape("<img src=x onerror=alert(1)> &amp; a>b"),
            "\\<img src=x onerror=alert(1)\\> \\&amp; a\\>b");
}

TEST_F(AskTest, AHitWithoutSnippetGivesItsSummary) {
  goOffline();
  // The word is found only in the file name. With an empty body there is no passage to quote, so
  // the source falls back on the summary.
  put("d1", "lease.pdf", "a summary", "");
  auto w = ask(R"({"question":"lease"})");
  auto j = ParseJSON(w.body);
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["sources"].size(), 1u);
  EXPECT_EQ((*j)["sources"][0]["snippet"], "a summary");
}

TEST_F(AskTest, ReachableTheServerAnswersWhateverItSays) {
  fake->rule(Json{{"path", "/api/ask"}, {"status", 500}, {"json", {{"error", "boom"}}}});
  auto w = ask(R"({"question":"x"})");
  EXPECT_EQ(w.status, 500);
  // The space after the colon is as the server wrote it: the body is passed through without being
  // parsed and encoded again.
  EXPECT_EQ(w.body, R"({"error": "boom"})");
  EXPECT_EQ(w.headers.Get("X-Quillo-Offline"), "");
  auto sent = fake->ctl("GET", "requests?path=/api/ask&bodies=1")["requests"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"question":"x"})");

  fake->post("rules/clear");
  w = ask("not json");
  EXPECT_EQ(w.status, 400);  // the server decides
}

TEST_F(AskTest, AQuestionOverOneMebibyteIsRefusedNotCut) {
  // The text alone is 1,048,576 bytes and the JSON around it adds 15, so the body is over the
  // limit. The count below shows it is refused before anything is sent on.
  std::string big = R"({"question":")" + std::string(1 << 20, 'a') + R"("})";
  auto w = ask(big);
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(fake->count("/api/ask"), 0u);
}

}  // namespace
}  // namespace quillo::agent::testing
