/*
 * Drives the HTTP client over real sockets against a server in the same process and checks both
 * ends: what the server saw of a request and what the client made of the answer. The fixture's
 * handler reads the request body to its end, records the request under a mutex, then runs the
 * route registered for the path or answers "plain". Routes are looked up outside that mutex, so
 * they have to be in place before a request can arrive. DoWhole collects an answer up to a limit,
 * while Do passes it to a sink piece by piece and serves the tests that stop a transfer midway.
 * The last test stands outside the fixture because it needs time limits of its own.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "gzip_util.h"
#include "test_util.h"

namespace quillo::http {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::Gzip;
using testing::LongText;
using testing::TestServer;

// What the server saw of the last request, and every peer it served.
struct Seen {
  std::string method, path;
  Headers headers;
  std::int64_t contentLength = 0;
  std::string body;
};

// Holds one client and one server for a test, with what the server recorded. The server handles
// requests on other threads, so tests read the record through seen() and peers() or take mu_
// themselves.
class ClientTest : public ::testing::Test {
 protected:
  using Route = std::function<void(ResponseWriter&, Request&)>;

  ClientTest()
      : client_(ClientOptions{"QuilloDesktop/test"}), srv_([this](ResponseWriter& w, Request& r) {
          // The body is read before the route is chosen, so a route handler finds it already
          // consumed. A body that breaks off is recorded as "<error>", which no test text equals.
          auto body = ReadAll(r.Body());
          {
            // The lock ends before the route runs. The "/slow" and "/stream" handlers call End(),
            // which takes the same mutex, so holding it across the call would deadlock them.
            std::lock_guard lock(mu_);
            seen_ = Seen{r.method, r.path, r.headers, r.contentLength, body ? *body : "<error>"};
            // A new connection from this host comes from another port, so the size of this set
            // counts the connections opened, not the requests.
            peers_.insert(r.remoteAddr);
            paths_.push_back(r.path);
          }
          auto it = routes_.find(r.path);
          // A path without a route still gets a 200. Tests that care only for the request use one,
          // such as "/echo" or "/h", and need no handler.
          if (it == routes_.end()) {
            (void)w.Write("plain");
            return;
          }
          it->second(w, r);
        }) {}

  // Returns a copy made under the lock, so the caller can look at it while later requests
  // overwrite the record.
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::set<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

  ClientRequest Req(std::string_view path, std::string method = "GET") {
    ClientRequest r;
    r.method = std::move(method);
    r.url = srv_.url(path);
    return r;
  }

  // A fresh event for each case; handlers take the one current when they start.
  std::shared_ptr<Event> NewEnd() {
    std::lock_guard lock(mu_);
    end_ = std::make_shared<Event>();
    return end_;
  }
  // The shared pointer keeps the event alive for a handler that is still running when the test has
  // moved on to its next case.
  std::shared_ptr<Event> End() {
    std::lock_guard lock(mu_);
    return end_;
  }

  std::map<std::string, Route> routes_;  // set before the first request
  std::shared_ptr<Event> end_;
  std::mutex mu_;
  Seen seen_;
  std::set<std::string> peers_;
  std::vector<std::string> paths_;
  Client client_;
  // Declared after the client and the recorded state, so it is destroyed before them: its handler
  // reaches those members through the captured this.
  TestServer srv_;
  Context ctx_ = Context::Background();
};

TEST_F(ClientTest, GzipIsAskedForAndDecodedOnlyWhenTheCallerLeftItOpen) {
  const std::string text = LongText(100000);
  const std::string packed = Gzip(text);
  // Builds a handler that owns copies of both strings, since the parameters are gone by the time a
  // request runs it.
  auto encoded = [](std::string enc, std::string body) {
    return [enc, body](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Encoding", enc);
      w.Header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(body);
    };
  };
  routes_["/gzip"] = encoded("gzip", packed);
  routes_["/br"] = encoded("br", "not really brotli");
  routes_["/length"] = [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "5");
    (void)w.Write("plain");
  };
  struct Case {
    std::string name, method, path, callerEncoding;
    std::string sentEncoding;  // what the server saw
    std::string body, contentEncoding, contentLength;
  };
  // Once the client has unpacked a body, both headers must go: the length counts the packed bytes
  // and would be wrong for the text. When the caller named the encodings, or the server used one
  // that was not asked for, body and headers stay as sent; "17" is the length of "not really
  // brotli". A HEAD answer has no body to unpack, so no encoding is asked for, and its length
  // header still comes through.
  const std::vector<Case> cases = {
      {"decoded, headers dropped", "GET", "/gzip", "", "gzip", text, "", ""},
      {"the caller's choice passes through", "GET", "/gzip", "gzip, br", "gzip, br", packed, "gzip",
       std::to_string(packed.size())},
      {"an encoding not asked for is kept", "GET", "/br", "", "gzip", "not really brotli", "br",
       "17"},
      {"a plain answer keeps its length", "GET", "/length", "", "gzip", "plain", "", "5"},
      {"no gzip for HEAD", "HEAD", "/length", "", "", "", "", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = Req(c.path, c.method);
    // Set only when the case names an encoding. Leaving the header out altogether is what leaves
    // the choice to the client.
    if (!c.callerEncoding.empty()) req.headers.Set("Accept-Encoding", c.callerEncoding);
    // The limit of 1048576 bytes is well above the 100000 of the unpacked text, so it plays no
    // part here.
    auto r = client_.DoWhole(ctx_, req, 1 << 20);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers.Get("Content-Encoding"), c.contentEncoding);
    EXPECT_EQ(r->headers.Get("Content-Length"), c.contentLength);
    EXPECT_EQ(seen().headers.Get("Accept-Encoding"), c.sentEncoding);
  }
}

TEST_F(ClientTest, ACutGzipBodyIsAnError) {
  std::string packed = Gzip(LongText(10000));
  // The last four bytes of a gzip member are its size field. The data and its checksum do arrive,
  // and the HTTP message ends cleanly, so only the decoder's check at the end can notice the cut.
  routes_["/cut"] = [packed](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Encoding", "gzip");
    (void)w.Write(packed.substr(0, packed.size() - 4));  // whole in HTTP terms
  };
  auto r = client_.DoWhole(ctx_, Req("/cut"), 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF())) << r.error().Text();
}

// Hands out its text a few bytes at a time.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(std::string s) : s_(std::move(s)) {}
  // Returning 0 marks the end: once pos_ reaches the size, the smallest of the three numbers is 0.
  // A text of 200000 bytes takes at least 200 calls, so the client has to keep asking.
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    n = std::min({n, std::size_t{1000}, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

TEST_F(ClientTest, RequestBodiesStream) {
  const std::string body = LongText(200000);
  struct Case {
    std::string name, method;
    bool withBody;
    // -1 stands for a length the caller does not know, on this side as well as in what the server
    // reports.
    std::int64_t declared;
    std::int64_t serverLength;  // the request's length as the server saw it
    std::string chunked;
    std::string serverBody;
  };
  // With a body of unknown length the client has to fall back to chunks. In "declared empty" the
  // reader still holds the full text, so the empty body at the server shows that the declared 0
  // decides and not what the reader could give.
  const std::vector<Case> cases = {
      {"declared length", "POST", true, static_cast<std::int64_t>(body.size()),
       static_cast<std::int64_t>(body.size()), "", body},
      {"unknown length is chunked", "PUT", true, -1, -1, "chunked", body},
      {"no body still says 0", "POST", false, -1, 0, "", ""},
      {"declared empty", "PATCH", true, 0, 0, "", ""},
      {"a delete has none", "DELETE", false, -1, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader does not rewind, so each case needs its own.
    TrickleReader reader(body);
    ClientRequest req = Req("/echo", c.method);
    if (c.withBody) req.body = &reader;
    req.bodyLength = c.declared;
    auto r = client_.DoWhole(ctx_, req, 1 << 20);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    Seen s = seen();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.contentLength, c.serverLength);
    EXPECT_EQ(s.headers.Get("Transfer-Encoding"), c.chunked);
    // A DELETE without a body may leave the length out. The other methods have to state it, even
    // as 0, unless the body went out in chunks, which the expected -1 marks.
    if (c.method != "DELETE") {
      EXPECT_TRUE(s.headers.Has("Content-Length") || c.serverLength < 0);
    }
    EXPECT_FALSE(s.headers.Has("Expect"));  // no 1 s wait on a server that never answers 100
    EXPECT_EQ(s.body.size(), c.serverBody.size());
    // Compared as a plain condition, so a mismatch does not print two texts of 200000 bytes.
    EXPECT_TRUE(s.body == c.serverBody);
  }
}

TEST_F(ClientTest, ABodyShorterThanDeclaredFails) {
  TrickleReader reader("short");
  ClientRequest req = Req("/echo", "POST");
  req.body = &reader;
  // The reader ends after 5 of the 100 bytes announced. The server would go on waiting for the
  // other 95, so the client has to give up with an error of its own.
  req.bodyLength = 100;
  auto r = client_.DoWhole(ctx_, req, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF())) << r.error().Text();
}

TEST_F(ClientTest, ExpectContinueWhenTheCallerAsks) {
  TrickleReader reader("payload");
  ClientRequest req = Req("/echo", "POST");
  // The client does not send this header by itself, as the streaming cases check; set by the
  // caller, it must not keep the body from arriving.
  req.headers.Set("Expect", "100-continue");
  req.body = &reader;
  req.bodyLength = 7;
  auto r = client_.DoWhole(ctx_, req, 1 << 20);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen().body, "payload");
}

TEST_F(ClientTest, SendsTheCallersHeadersAndNoOthers) {
  ClientRequest req = Req("/h");
  req.headers.Add("Authorization", "Bearer t");
  // A header with an empty value is still a header and must reach the server, not be dropped as if
  // it were unset.
  req.headers.Add("X-Empty", "");
  req.headers.Add("X-Two", "a");
  req.headers.Add("X-Two", "b");
  ASSERT_TRUE(client_.DoWhole(ctx_, req, 100).has_value());
  Seen s = seen();
  EXPECT_EQ(s.headers.Get("Authorization"), "Bearer t");
  EXPECT_TRUE(s.headers.Has("X-Empty"));
  EXPECT_EQ(s.headers.Values("X-Two"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.headers.Get("User-Agent"), "QuilloDesktop/test");
  EXPECT_FALSE(s.headers.Has("Accept"));
  // Comparing the full set of names catches anything the client adds unasked. Names are lowered
  // because their case carries no meaning, and the two "X-Two" fields fold into one entry.
  std::set<std::string> names;
  for (const auto& f : s.headers) names.insert(AsciiLower(f.name));
  EXPECT_EQ(names, (std::set<std::string>{"host", "authorization", "x-empty", "x-two", "user-agent",
                                          "accept-encoding"}));

  // The caller's value replaces the client's own. All values are compared, so a second User-Agent
  // beside it would fail.
  req.headers.Set("User-Agent", "Browser/1 QuilloDesktop/test");
  ASSERT_TRUE(client_.DoWhole(ctx_, req, 100).has_value());
  EXPECT_EQ(seen().headers.Values("User-Agent"),
            (std::vector<std::string>{"Browser/1 QuilloDesktop/test"}));
}

TEST_F(ClientTest, AnswersComeBackAsTheyAre) {
  routes_["/redirect"] = [](ResponseWriter& w, Request&) {
    w.Header().Set("Location", "/elsewhere");
    w.Header().Add("Set-Cookie", "a=1");
    w.Header().Add("Set-Cookie", "b=2");
    w.WriteHeader(302);
    (void)w.Write("moved");
  };
  routes_["/missing"] = [](ResponseWriter& w, Request&) {
    w.WriteHeader(404);
    (void)w.Write("none");
  };
  auto r = client_.DoWhole(ctx_, Req("/redirect"), 100);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location"), "/elsewhere");
  // The two cookies stay separate fields in their order; joined into one value they could not be
  // told apart reliably.
  EXPECT_EQ(r->headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(paths_, (std::vector<std::string>{"/redirect"}));  // not followed
  }
  // An error status is an ordinary answer with a body. The result holds an error only when the
  // exchange itself fails.
  r = client_.DoWhole(ctx_, Req("/missing"), 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "none");

  // "none" has 4 bytes and the limit is 3. An answer over the limit is an error and is not cut to
  // fit.
  auto big = client_.DoWhole(ctx_, Req("/missing"), 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "body too large");
}

TEST_F(ClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.DoWhole(ctx_, Req("/a"), 100).has_value());
  for (int i = 0; i < 2; ++i) {
    // Each thread is joined before the next starts, so one connection is enough for all five
    // requests. A second peer would mean that idle connections belong to a thread and not to the
    // client.
    std::thread t([&] { ASSERT_TRUE(client_.DoWhole(ctx_, Req("/b"), 100).has_value()); });
    t.join();
  }
  EXPECT_EQ(peers().size(), 1u);
}

// Each request of a burst needs a connection of its own. As many are kept
// afterwards as ran at once, up to the bound, so the same burst again opens
// only those the bound left out.
TEST_F(ClientTest, IdleConnectionsAreKeptUpToTheirBound) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  // Both counters run on through all bursts and are not reset: the target goes 12, 24, 30, 36, and
  // a burst is released when arrivals have caught up.
  int arrived = 0, target = 0;
  routes_["/gate"] = [&](ResponseWriter& w, Request&) {
    std::unique_lock lock(gateMu);
    ++arrived;
    gateCv.notify_all();
    // Holds each answer back until the full burst has arrived, so no request can finish early and
    // pass its connection to another. The time limit turns a request that never comes into a
    // failed count, not a hang.
    gateCv.wait_for(lock, testing::kSafety, [&] { return arrived >= target; });
    (void)w.Write("ok");
  };
  struct Case {
    std::size_t bound;
    int burst;
    std::size_t reopened;  // by the second burst
  };
  // The default bound has to hold all 12 connections, so nothing is reopened. With a bound of 4, a
  // burst of 6 leaves 4 behind and the next one opens 6 - 4 = 2.
  for (const Case& c : {Case{ClientOptions{}.idleConnections, 12, 0}, Case{4, 6, 2}}) {
    SCOPED_TRACE(c.bound);
    // A client of its own for each case starts with no idle connections, which the count after the
    // first burst relies on.
    Client client(ClientOptions{.userAgent = "QuilloDesktop/test", .idleConnections = c.bound});
    auto burst = [&] {
      {
        std::lock_guard lock(gateMu);
        // Raised before any thread starts. With the old target still in place, the first arrivals
        // would pass the gate at once and free their connections for the rest.
        target += c.burst;
      }
      std::vector<std::thread> ts;
      std::atomic<int> ok{0};
      for (int i = 0; i < c.burst; ++i) {
        ts.emplace_back([&] { ok += client.DoWhole(ctx_, Req("/gate"), 100).has_value(); });
      }
      for (auto& t : ts) t.join();
      EXPECT_EQ(ok.load(), c.burst);
    };
    // The set of peers keeps growing through the test, so each case counts from where it began.
    const std::size_t before = peers().size();
    burst();
    EXPECT_EQ(peers().size() - before, static_cast<std::size_t>(c.burst));
    burst();
    EXPECT_EQ(peers().size() - before, c.burst + c.reopened);
  }
}

// The transfer ends when its context does, and the connection with it: the
// server's handler sees the client go away.
TEST_F(ClientTest, TheContextEndsASlowTransfer) {
  routes_["/slow"] = [&](ResponseWriter& w, Request& r) {
    auto end = End();
    (void)w.Write("first");
    // Returns early when the client goes away. If only the safety time runs out, the context is
    // not done, the event stays unset and the case fails.
    r.ctx.WaitFor(testing::kSafety);
    if (r.ctx.Done()) end->Set();
  };
  struct Case {
    std::string name;
    std::function<Context(Event& gotFirst, std::thread& other)> start;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"cancelled from the body callback",
       [](Event&, std::thread&) { return Context::Background().WithCancel(); }, ErrCanceled()},
      {"cancelled from another thread",
       [](Event& gotFirst, std::thread& other) {
         Context c = Context::Background().WithCancel();
         // The thread holds a copy of the context, and cancelling the copy must end the transfer
         // that runs with the returned one.
         other = std::thread([&gotFirst, c] {
           gotFirst.Wait();
           c.Cancel();
         });
         return c;
       },
       ErrCanceled()},
      {"deadline", [](Event&, std::thread&) { return Context::Background().WithTimeout(200ms); },
       ErrDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto serverSawEnd = NewEnd();
    Event gotFirst;
    std::thread other;
    Context ctx = c.start(gotFirst, other);
    std::string got;
    // There is no header callback here: a sink may leave it null.
    ResponseSink sink{nullptr, [&](std::string_view chunk) -> Result<void> {
                        got.append(chunk);
                        gotFirst.Set();
                        // The callback cancels and still returns success, so the error that comes
                        // back can only stem from the context.
                        if (c.name == "cancelled from the body callback") ctx.Cancel();
                        return {};
                      }};
    auto r = client_.Do(ctx, Req("/slow"), sink);
    // Joined before the first assertion that can leave the loop body: destroying a running thread
    // object ends the program, and the thread still refers to gotFirst.
    if (other.joinable()) other.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
    EXPECT_EQ(got, "first");
    EXPECT_TRUE(serverSawEnd->Wait());
  }
}

TEST_F(ClientTest, SinkErrorsAbortTheTransfer) {
  static const Error windowGone("window gone");
  routes_["/stream"] = [&](ResponseWriter& w, Request& r) {
    auto end = End();
    std::string piece(16384, 'x');
    // Writes without end, so only a client that drops the connection can stop this loop.
    while (w.Write(piece)) {
    }
    r.ctx.WaitFor(testing::kSafety);
    if (r.ctx.Done()) end->Set();
  };
  struct Case {
    std::string name;
    bool failHeaders;
  };
  for (const auto& c : std::vector<Case>{{"headers", true}, {"body", false}}) {
    SCOPED_TRACE(c.name);
    auto serverSawEnd = NewEnd();
    int bodies = 0;
    ResponseSink sink{
        [&](const ClientResponse& r) -> Result<void> {
          EXPECT_EQ(r.status, 200);
          if (c.failHeaders) return Fail(windowGone);
          return {};
        },
        [&](std::string_view) -> Result<void> {
          // Fails on the third piece. The final count then has to be exactly 3, which shows that
          // the sink is not called again after its error; when the headers fail it has to stay 0.
          if (++bodies == 3) return Fail(windowGone);
          return {};
        },
    };
    auto r = client_.Do(ctx_, Req("/stream"), sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(windowGone));
    EXPECT_EQ(bodies, c.failHeaders ? 0 : 3);
    EXPECT_TRUE(serverSawEnd->Wait());
  }
}

TEST_F(ClientTest, TransportErrorsAreReadableAndHoldNoQuery) {
  std::uint16_t port;
  {
    auto l = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    port = l->Port();
  }  // closed: nothing listens there now
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x?token=secret";
  auto r = client_.DoWhole(ctx_, req, 100);
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().Text();
  // The message names the method and the address up to the path and stops before the question
  // mark, so a token in the query does not end up in logs.
  EXPECT_TRUE(HasPrefix(text, "Get \"http://127.0.0.1:" + std::to_string(port) + "/x\": ")) << text;
  // Leaves out the first letter, so the message may start the word with a capital or not.
  EXPECT_NE(text.find("onnect"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  // The server would answer this request; it has to fail only because its context had ended before
  // it began.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  auto c = client_.DoWhole(done, Req("/a"), 100);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrCanceled()));
}

// Connection set-up has two limits: the connection, then the TLS handshake
// with a time of its own; neither cuts a request once set-up is over.
TEST(ClientSetup, TheTlsHandshakeHasItsOwnLimit) {
  ClientOptions o;
  // The two limits lie far apart, so the time taken tells which one fired: under the connection
  // limit the handshake would be cut near 300 ms.
  o.connectTimeout = 300ms;
  o.tlsHandshakeTimeout = 1500ms;
  Client client(o);
  Context ctx = Context::Background();

  // The kernel completes the connection; nobody ever answers the TLS hello.
  auto silent = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent.has_value());
  ClientRequest tls;
  tls.url = "https://127.0.0.1:" + std::to_string(silent->Port()) + "/";
  auto start = std::chrono::steady_clock::now();
  auto r = client.DoWhole(ctx, tls, 100);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("TLS handshake not done within 1500 ms"), std::string::npos)
      << r.error().Text();
  EXPECT_GE(took, 1500ms);
  // Loose on purpose: it shows that the limit ends the wait, and leaves room for a slow machine.
  EXPECT_LT(took, 8s);

  // Answers slower than the connection limit, on a new and on a reused
  // connection, come through.
  TestServer slow([](ResponseWriter& w, Request&) {
    // Twice the connection limit of 300 ms. If that limit still ran after set-up, the answer would
    // be cut.
    std::this_thread::sleep_for(600ms);  // the server's slowness, not a wait for a state
    (void)w.Write("late");
  });
  for (int i = 0; i < 2; ++i) {
    ClientRequest req;
    req.url = slow.url("/slow");
    auto got = client.DoWhole(ctx, req, 100);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->body, "late");
  }
}

}  // namespace
}  // namespace quillo::http
