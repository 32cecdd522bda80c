// The outbox, on the services an agent builds, against the fake document
// server.
#include "agent/outbox/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "passthrough/world_fixture.h"
#include "re2/re2.h"
#include "support/fake_server.h"
#include "support/recording.h"

namespace quillo::agent::testing {
namespace {

using quillo::testing::RecordingWriter;

// The boundary begins with dashes itself, so a delimiter line in the body starts with six of them.
constexpr std::string_view kBoundary = "----QuilloTestBoundary7MA4YWxk";

// The boundary travels in this string, so a queued body can be parsed or sent later only if the
// exact value is kept with it. The tests compare it in the list, in the store and in the request
// that the server got.
std::string contentType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// A form as a browser sends it: a text field, then the file.
std::string form(std::string_view fileName, std::string_view type, std::string_view data,
                 std::string_view partName = "file") {
  // The line break before the closing delimiter belongs to the delimiter, so the file's size is
  // exactly that of data. Names and types go in unescaped, so a quote in them would break the
  // header.
  std::string b(kBoundary);
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"" + std::string(partName) + "\"; filename=\"" +
         std::string(fileName) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n" +
         std::string(data) + "\r\n--" + b + "--\r\n";
}

// Runs an Outbox on the world's store and upstream and calls its methods directly, without an HTTP
// server in front. The list (ids) and the stored bodies (bodies) are looked at separately, because
// the tests check that an upload enters and leaves both together. The kick callback just counts,
// so a flush happens when a test calls flushOutbox.
class OutboxTest : public WorldFixture<ServicesWorld> {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    // A fatal assertion returns only from the function it stands in, so a failure in the base
    // SetUp has to be checked before world is used here.
    if (HasFatalFailure()) return;
    outbox = std::make_unique<Outbox>(st(), *world->upstream, world->log(), [this] { ++kicks; });
  }
  void TearDown() override {
    // The outbox was built on the world's store and upstream, so it goes before the base class
    // takes them down.
    outbox.reset();
    WorldFixture::TearDown();
  }

  RecordingWriter upload(std::string body, std::string type = contentType()) {
    auto r = post("/api/documents", std::move(body), std::move(type));
    RecordingWriter w;
    outbox->handleUpload(w, r, server, user);
    return w;
  }

  // When serveOutboxDoc returns false it has left the request to someone else; the recorder then
  // still has status 0, which tells this apart from a 404 of the outbox's own.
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
  // Counts the files in the store whether or not the list names them, so a body left behind shows
  // up here.
  int bodies() { return st().Usage(outboxNamespace(user)).files; }
  // Gives an empty string for a response that is not JSON or has no document_id, so a failed
  // upload shows up as a mismatch in the caller's comparison.
  std::string queuedID(const RecordingWriter& w) {
    auto j = ParseJSON(w.body);
    return j ? j->value("document_id", "") : "";
  }

  // Queues "one.txt", "two.txt" and "three.txt" (each holding its name)
  // while offline, then takes the server to be back; their ids in order.
  std::vector<std::string> queueThree() {
    goOffline();
    std::vector<std::string> queued;
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
      queued.push_back(queuedID(upload(form(name, "text/plain", name))));
    }
    world->net.ok();
    return queued;
  }

  std::unique_ptr<Outbox> outbox;
  // Atomic because some tests run uploads and flushes on other threads.
  std::atomic<int> kicks{0};
};

// ---- queuing ----

TEST_F(OutboxTest, AnUploadWhileOfflineIsQueuedWithoutTryingTheServer) {
  goOffline();
  // The file name holds both kinds of path separator; the list must keep just the part after the
  // last one.
  auto w = upload(form("dir\\sub/חוזה.pdf", "application/pdf", "%PDF-1.4 data"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("X-Quillo-Offline"), "1");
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
  // The size of the file part alone, the 13 bytes of "%PDF-1.4 data", and not that of the whole
  // form around it.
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

  // An answer from the server, even a 500, is passed on to the caller as it is. It is not a reason
  // to queue, and it does not kick.
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"status", 500}});
  w = upload(form("b.pdf", "application/pdf", "more"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(kicks, 1);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(bodies(), 0);
}

TEST_F(OutboxTest, AForwardThatBreaksOffMidwayQueuesTheWholeBody) {
  const std::string data(300 << 10, 'q');
  const std::string body = form("big.bin", "application/octet-stream", data);
  // The connection drops after 100 KiB of a body that is over 300 KiB. The queued copy must
  // therefore also hold the bytes that had not been sent when the forward failed.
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
  // The list holds the size of the file, 307200 bytes, while the stored body below is the complete
  // form with its delimiters and headers.
  EXPECT_EQ(items[0].Size, static_cast<std::int64_t>(data.size()));
  auto stored = st().Read(outboxNamespace(user), items[0].ID);
  ASSERT_TRUE(stored);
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
  // Offline, the outbox has to judge the form by itself, since no server can refuse it. The cut
  // case keeps 170 bytes, which end within the Content-Disposition line of the file part, so the
  // header that would name the file is never complete.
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
    goOffline();
    auto w = upload(c.body, c.type);
    EXPECT_EQ(w.status, 400) << c.name;
    EXPECT_EQ(w.body, EncodeJSON(Json{{"error", c.error}}) + "\n") << c.name;
    // A refused upload must not leave its copy in the store, where no list entry would name it.
    EXPECT_EQ(bodies(), 0) << c.name;
  }
  EXPECT_TRUE(ids().empty());

  world->net.ok();
  auto w = upload(R"({"file":"x"})", "application/json");
  EXPECT_EQ(w.status, 400);  // the fake server's own refusal
  // The single request is the one just forwarded, so none of the offline cases reached the server.
  EXPECT_EQ(fake->count("/api/documents"), 1u);
}

// ---- the flush ----

TEST_F(OutboxTest, TheFlushSendsInOrderAndStopsAtATransportError) {
  const std::vector<std::string> queued = queueThree();
  // The first is taken, the second meets a reset connection.
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"status", 200}, {"times", 1}});
  // Rules with times 1 are used up in turn: the first upload gets the 200, the second the dropped
  // connection.
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"drop", true}, {"times", 1}});
  auto r = outbox->flushOutbox(Context::Background(), server, user);
  EXPECT_FALSE(r);
  EXPECT_EQ(ids(), (std::vector<std::string>{queued[1], queued[2]}));
  for (const auto& it : outbox->outbox(user)) {
    // A transport error says nothing about the upload itself, so it is not counted as an attempt
    // and leaves no error on the item.
    EXPECT_EQ(it.Attempts, 0);
    EXPECT_EQ(it.Error, "");
  }
  EXPECT_EQ(bodies(), 2);
  // Two requests for three uploads: the flush stopped at the failure and did not try the third.
  EXPECT_EQ(fake->count("/api/documents"), 2u);
  EXPECT_TRUE(world->upstream->offline());

  // Sent whole, with the user's token and the agent's user agent.
  world->net.ok();
  // The failed flush marked the upstream offline, so the network had to be set right before this
  // second try.
  ASSERT_TRUE(outbox->flushOutbox(Context::Background(), server, user));
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(bodies(), 0);
  auto sent = fake->ctl("GET", "requests?path=/api/documents&bodies=1")["requests"];
  // One for the first upload, two for the second (dropped, then sent) and one for the third, which
  // is why index 3 is three.txt.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3]["body"], form("three.txt", "text/plain", "three.txt"));
  EXPECT_EQ(sent[3]["headers"]["authorization"], "Bearer " + user.Token);
  EXPECT_EQ(sent[3]["headers"]["content-type"], contentType());
  EXPECT_EQ(sent[3]["headers"]["user-agent"], world->upstream->userAgent());
  auto docs = fake->ctl("GET", "documents")["documents"];
  // The first upload was answered by the rule and not stored as a document, so the server knows
  // the second and third.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(world->lines().back(), "queued upload sent");
}

TEST_F(OutboxTest, ARefusedUploadKeepsItsPlaceAndCountsTheRefusals) {
  goOffline();
  std::string first = queuedID(upload(form("one.txt", "text/plain", "1")));
  std::string second = queuedID(upload(form("two.txt", "text/plain", "2")));
  world->net.ok();
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"status", 422}, {"times", 2}});
  // A refusal is not a failure of the flush: it goes on to the next item and returns success,
  // though both uploads stay queued.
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
  // One refusal by the server with 422 and one for the missing body. The 410 is set by the outbox
  // itself, as the request count below shows.
  EXPECT_EQ(items[0].Attempts, 2);
  EXPECT_EQ(items[0].Error, "the server refused it (410)");
  EXPECT_TRUE(HasSuffix(EncodeJSON(items[0].toJSON()),
                        R"x("attempts":2,"error":"the server refused it (410)"})x"));
  // Two requests were refused with 422 and the third delivered the second upload; the item without
  // a body added none.
  EXPECT_EQ(fake->count("/api/documents"), 3u);
}

TEST_F(OutboxTest, ARefusedTokenIsForgotten) {
  goOffline();
  upload(form("one.txt", "text/plain", "1"));
  world->net.ok();
  fake->post("tokens/revoke", Json{{"token", user.Token}});
  ASSERT_TRUE(outbox->flushOutbox(Context::Background(), server, user));
  // The 401 makes the agent drop the token it had on record, yet the upload stays queued with the
  // error noted.
  EXPECT_FALSE(world->ids->lookup(user.Token));
  EXPECT_EQ(outbox->outbox(user)[0].Error, "the server refused it (401)");
}

// ---- the pending document ----

TEST_F(OutboxTest, AQueuedUploadIsAPendingDocument) {
  goOffline();
  std::string id = queuedID(upload(form("scan.png", "image/png", "\x89PNG bytes")));
  auto row = doc(id, "");
  EXPECT_EQ(row.status, 200);
  EXPECT_EQ(row.headers.Get("X-Quillo-Offline"), "");
  auto j = ParseJSON(row.body);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 18u);
  EXPECT_EQ((*j)["queued_offline"], true);
  // Ten bytes: the escape \x89 is one, and "PNG bytes" is nine.
  EXPECT_EQ((*j)["file_size_bytes"], 10);
  EXPECT_EQ((*j)["original_filename"], "scan.png");
  EXPECT_EQ(j->begin().key(), "ai_status");  // members in the order of their names

  auto file = doc(id, "file");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "\x89PNG bytes");
  EXPECT_EQ(file.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(file.headers.Get("Cache-Control"), "no-store");

  auto text = doc(id, "text");
  // The outbox answers this itself, because the id exists nowhere else until the upload has been
  // sent.
  EXPECT_EQ(text.status, 404);
  EXPECT_EQ(text.body, "{\"error\":\"not processed yet\"}\n");

  bool answered = true;
  auto other = doc("local-00000000000000000000000000000000", "", &answered);
  EXPECT_FALSE(answered);
  EXPECT_EQ(other.status, 0);

  // Removing takes the list entry and the stored body together; the checks below look at both.
  outbox->remove(user, id);
  doc(id, "", &answered);
  EXPECT_FALSE(answered);
  EXPECT_EQ(bodies(), 0);
}

// The content type is the one the uploader gave, so HTML and SVG with scripts come back under
// their own type. The headers keep a browser from running them: attachment makes it a download,
// nosniff stops it from guessing another type, and the sandbox policy covers a page opened anyway.
// In the Hebrew name each letter is two UTF-8 bytes, hence two escapes, and the space becomes %20.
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
    // A read of 0 would mean a body that ended properly, so the end of the text is turned into an
    // error.
    if (k && *k == 0) return Fail(ErrUnexpectedEOF());
    return k;
  }

 private:
  quillo::testing::StringReader text_;
};

TEST_F(OutboxTest, AnUploadCutOffByTheClientIsRefusedAsItsFault) {
  const std::string body = form("a.pdf", "application/pdf", std::string(100 << 10, 'x'));
  // The two rounds take different paths: offline the body is read just to be queued, online it is
  // read while being forwarded. Either way the client gets the same 400 and no half body is kept.
  for (bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    if (offline) goOffline();
    auto r = post("/api/documents", "", contentType());
    // The declared length is that of the whole form, while the reader below gives half of it and
    // then fails.
    r.contentLength = static_cast<std::int64_t>(body.size());
    r.SetBody(std::make_unique<CutReader>(body.substr(0, body.size() / 2)));
    RecordingWriter w;
    outbox->handleUpload(w, r, server, user);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"error\":\"the request body could not be read\"}\n");
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(bodies(), 0);
    world->net.reset();
  }
  // The server is not blamed for the client's fault.
  EXPECT_FALSE(world->upstream->offline());
}

// Each accepted upload leaves the saved list before the next is sent, and
// no list lock is held while one is: an upload is queued meanwhile.
TEST_F(OutboxTest, EachAcceptedUploadLeavesTheListBeforeTheNextIsSent) {
  const std::vector<std::string> queued = queueThree();
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"status", 200}, {"times", 1}});
  fake->rule(Json{{"path", "/api/documents"}, {"method", "POST"}, {"hold", true}, {"times", 1}});
  auto flushed = std::async(
      std::launch::async, [&] { return outbox->flushOutbox(Context::Background(), server, user); });
  // The second request reaching the server means that the first has been answered, while the hold
  // rule keeps the second open during the checks that follow.
  ASSERT_TRUE(fake->waitFor("/api/documents", 2));

  // The second is in flight: the saved list names the second and third only.
  EXPECT_EQ(ids(), (std::vector<std::string>{queued[1], queued[2]}));
  EXPECT_EQ(bodies(), 2);
  auto queuing = std::async(std::launch::async, [&] {
    // Offline, the upload goes to the queue instead of the server, so it needs the list while the
    // flush is still waiting for its answer.
    goOffline();
    return upload(form("four.txt", "text/plain", "four"));
  });
  const bool answered = queuing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The release comes before the assertion. The futures of std::async wait for their threads when
  // destroyed, so leaving the test with the request still held would keep it waiting on the flush.
  fake->post("release");
  ASSERT_TRUE(answered) << "an upload waited for the flush's send";
  EXPECT_EQ(queuing.get().status, 200);
  world->net.ok();
  ASSERT_TRUE(flushed.get());
  // The one queued during the flush went with it.
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(bodies(), 0);
  // Three uploads from the start and the one queued meanwhile, each sent once.
  EXPECT_EQ(fake->count("/api/documents"), 4u);
}

// A body that no list names (a kill between its commit and the list's save)
// goes; the listed ones stay, and a list that does not read keeps them all.
TEST_F(OutboxTest, TheSweepRemovesTheBodiesNoListNames) {
  goOffline();
  std::string listed = queuedID(upload(form("one.txt", "text/plain", "1")));
  // Puts a body straight into the store and leaves the list alone, which is the state after a kill
  // between the two steps.
  auto orphan = [&](const std::string& id) {
    ASSERT_TRUE(st().Put(outboxNamespace(user), store::Meta{id, 0, contentType(), "", Time()},
                         form("lost.txt", "text/plain", "lost")));
  };
  orphan("local-00000000000000000000000000000001");
  ASSERT_EQ(bodies(), 2);
  outbox->sweep(user);
  // Of the two bodies the orphan is gone and the listed one is left.
  EXPECT_EQ(bodies(), 1);
  EXPECT_EQ(ids(), std::vector<std::string>{listed});
  EXPECT_TRUE(st().Has(outboxNamespace(user), listed));

  orphan("local-00000000000000000000000000000002");
  ASSERT_TRUE(
      st().Put(user.ns(), store::Meta{std::string(kOutboxKey), 200, "", "", Time()}, "not json"));
  outbox->sweep(user);
  // With the list unreadable the sweep cannot tell an orphan from a queued upload, so both the
  // listed body and the new orphan must remain. Taking a bad list for an empty one would delete
  // uploads that were never sent.
  EXPECT_EQ(bodies(), 2);
}

}  // namespace
}  // namespace quillo::agent::testing
