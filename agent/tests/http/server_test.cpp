/*
 * Checks the HTTP server from the far side of a socket. Tests write raw request bytes through
 * RawConn, then read the parsed answer or wait for the close, while handlers note what they were
 * given. That lets them check framing, reuse of connections, time and size limits, cancellation
 * and shutdown as a client meets them. Notes that pass from a handler to the test are guarded by a
 * mutex, an atomic or an event that orders the two sides. The last test needs no server and works
 * on the header list alone.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "test_util.h"

namespace quillo::http {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::Get;
using testing::RawConn;
using testing::RawResponse;
using testing::TestServer;

// What a handler saw of its request.
struct Seen {
  std::string method, target, rawPath, path, rawQuery, host, body;
  // Starts at -2 because -1 means an unknown length and 0 an empty body, so a record that was
  // never filled in cannot pass for either.
  std::int64_t contentLength = -2;
  std::string header;  // the X-Test header
};

TEST(ServerRequest, FieldsAndBodies) {
  std::mutex mu;
  Seen seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    Seen s{r.method, r.target,        r.rawPath,
           r.path,   r.rawQuery,      r.host,
           "",       r.contentLength, r.headers.Get("x-test")};
    auto body = ReadAll(r.Body());
    s.body = body ? *body : "<error " + body.error().Text() + ">";
    {
      // Stored before the answer is written, so the record is complete once the client has read
      // its answer.
      std::lock_guard lock(mu);
      seen = s;
    }
    (void)w.Write("ok");
  });
  struct Case {
    std::string name, request;
    Seen want;
  };
  // The raw path keeps its escapes and the path is decoded: "%20" becomes a space and "%2F" a
  // slash, while "+" stays, and the query is left as sent. "/p?" gives an empty query. In the
  // absolute form the target stays whole but the path starts after the host. The chunks of 3 and 2
  // bytes join to "abcde"; the extension and the trailer are not part of the body.
  const std::vector<Case> cases = {
      {"plain get",
       "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Test: v\r\n\r\n",
       {"GET", "/a/b", "/a/b", "/a/b", "", "127.0.0.1:1", "", 0, "v"}},
      {"escapes and query",
       "GET /a%20b/c%2Fd+e?x=%20&y=[1] HTTP/1.1\r\nHost: h\r\n\r\n",
       {"GET", "/a%20b/c%2Fd+e?x=%20&y=[1]", "/a%20b/c%2Fd+e", "/a b/c/d+e", "x=%20&y=[1]", "h", "",
        0, ""}},
      {"empty query",
       "GET /p? HTTP/1.1\r\nHost: h\r\n\r\n",
       {"GET", "/p?", "/p", "/p", "", "h", "", 0, ""}},
      {"absolute form",
       "GET http://h:1/x%41?q HTTP/1.1\r\nHost: h:1\r\n\r\n",
       {"GET", "http://h:1/x%41?q", "/x%41", "/xA", "q", "h:1", "", 0, ""}},
      {"length body",
       "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       {"POST", "/u", "/u", "/u", "", "h", "hello", 5, ""}},
      {"chunked body",
       "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer-X: 1\r\n\r\n",
       {"POST", "/u", "/u", "/u", "", "h", "abcde", -1, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.request));
    RawResponse r = conn.Read();
    ASSERT_EQ(r.status, 200);
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, c.want.method);
    EXPECT_EQ(seen.target, c.want.target);
    EXPECT_EQ(seen.rawPath, c.want.rawPath);
    EXPECT_EQ(seen.path, c.want.path);
    EXPECT_EQ(seen.rawQuery, c.want.rawQuery);
    EXPECT_EQ(seen.host, c.want.host);
    EXPECT_EQ(seen.body, c.want.body);
    EXPECT_EQ(seen.contentLength, c.want.contentLength);
    EXPECT_EQ(seen.header, c.want.header);
  }
}

TEST(ServerRequest, MalformedRequestsGetAnErrorAndAClose) {
  ServerOptions opts;
  opts.maxHeaderBytes = 1024;
  // Counts handler calls, since a malformed request has to be answered by the server itself.
  std::atomic<int> handled{0};
  TestServer srv([&](ResponseWriter&, Request&) { ++handled; }, opts);
  struct Case {
    std::string name, request;
    int status;
  };
  // Get() writes a Host line of its own, so adding one makes two. The 2000-byte field is over the
  // limit of 1024 set above, which has its own status, 431.
  const std::vector<Case> cases = {
      {"bad escape in path", Get("/a%zz"), 400},
      {"not http", "HELLO\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", Get("/", "Host: y\r\n"), 400},
      {"headers over the limit", Get("/", "X-Big: " + std::string(2000, 'a') + "\r\n"), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.request));
    RawResponse r = conn.Read();
    EXPECT_EQ(r.status, c.status);
    // After a request it could not parse, the server cannot tell where the next one starts, so the
    // connection has to end.
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  // Checked before the well-formed request below, which does reach the handler.
  EXPECT_EQ(handled.load(), 0);
  // The server still serves.
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.Send(Get("/")));
  EXPECT_EQ(conn.Read().status, 200);
}

// Handlers chosen by path, so that one server covers every case.
using Routes = std::map<std::string, Handler>;

// The handler keeps a reference to the map, not a copy, so the map has to outlive the server. The
// tests declare it first, which makes it the last of the two to be destroyed.
Handler Route(const Routes& routes) {
  return [&routes](ResponseWriter& w, Request& r) {
    auto it = routes.find(r.path);
    if (it == routes.end()) {
      w.WriteHeader(404);
      return;
    }
    it->second(w, r);
  };
}

TEST(ServerResponse, Framing) {
  const Routes routes = {
      {"/chunks",
       [](ResponseWriter& w, Request&) {
         (void)w.Write("hello ");
         (void)w.Write("");  // no terminating chunk by mistake
         (void)w.Write("world");
       }},
      {"/length",
       [](ResponseWriter& w, Request&) {
         // A length set before the first write replaces chunking, even with the body written in
         // two parts.
         w.Header().Set("Content-Length", "11");
         (void)w.Write("hello ");
         (void)w.Write("world");
       }},
      {"/nothing", [](ResponseWriter& w, Request&) { w.WriteHeader(201); }},
      {"/nocontent",
       [](ResponseWriter& w, Request&) {
         w.WriteHeader(204);
         // A 204 has no body, so the write is refused and the handler learns of it.
         EXPECT_FALSE(w.Write("x").has_value());
       }},
      {"/head",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "5");
         // For HEAD the write succeeds although nothing is sent, so a handler need not treat HEAD
         // and GET differently.
         EXPECT_TRUE(w.Write("hello").has_value());
       }},
      {"/short",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "10");
         (void)w.Write("hello");
       }},
      {"/long",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "3");
         // Five bytes do not fit into the three declared. The write is refused as a whole, with no
         // part sent, so the "hey" that follows still fits exactly.
         EXPECT_FALSE(w.Write("hello").has_value());
         (void)w.Write("hey");
       }},
      {"/abort-chunked",
       [](ResponseWriter& w, Request&) {
         (void)w.Write("part");
         w.Abort();
         // After an abort, writes fail, so a handler that goes on cannot add to the cut answer.
         EXPECT_FALSE(w.Write("more").has_value());
       }},
      {"/abort-length",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "100");
         (void)w.Write("part");
         w.Abort();
       }},
      {"/abort-early", [](ResponseWriter& w, Request&) { w.Abort(); }},
      {"/close",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Connection", "close");
         (void)w.Write("bye");
       }},
      {"/injection",
       [](ResponseWriter& w, Request&) {
         // Line ends inside a value must not start a new header. The CR and the LF each become a
         // space, which gives the two spaces in the value expected below.
         w.Header().Set("X-A", "1\r\nX-Injected: 2");
         // A name with a space is not a valid field name, and the field is left out.
         w.Header().Set("Bad Name", "3");
         // The framing belongs to the server: the handler's value must not go out beside the
         // server's own.
         w.Header().Set("Transfer-Encoding", "gzip");
         (void)w.Write("ok");
       }},
  };
  TestServer srv(Route(routes));
  struct Case {
    std::string name, request;
    // Tells the reader that no body follows, though the answer states a length of 5.
    bool head;
    int status;
    // An answer is complete when its body ended as its framing says: at the declared length, at
    // the final chunk, or at the close when neither is given.
    bool complete, chunked;
    std::string contentLength, body;
    bool reusable;
  };
  // A status of 0 means that no answer came. "/short" declares 10 bytes and sends 5, so the
  // connection has to close: on an open one the client would take the start of the next answer for
  // the other 5. The aborted answers close for the same reason, and the client sees them as
  // incomplete.
  const std::vector<Case> cases = {
      {"unknown length is chunked", Get("/chunks"), false, 200, true, true, "", "hello world",
       true},
      {"declared length is honoured", Get("/length"), false, 200, true, false, "11", "hello world",
       true},
      {"nothing written is an empty body", Get("/nothing"), false, 201, true, false, "0", "", true},
      {"no body for 204", Get("/nocontent"), false, 204, true, false, "", "", true},
      {"no body for HEAD", "HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n", true, 200, true, false, "5",
       "", true},
      {"short body closes", Get("/short"), false, 200, false, false, "10", "hello", false},
      {"nothing past the declared length", Get("/long"), false, 200, true, false, "3", "hey", true},
      {"abort leaves no final chunk", Get("/abort-chunked"), false, 200, false, true, "", "part",
       false},
      {"abort leaves the length short", Get("/abort-length"), false, 200, false, false, "100",
       "part", false},
      {"abort before anything", Get("/abort-early"), false, 0, false, false, "", "", false},
      {"handler asks to close", Get("/close"), false, 200, true, true, "", "bye", false},
      {"client asks to close", Get("/chunks", "Connection: close\r\n"), false, 200, true, true, "",
       "hello world", false},
      {"no header injection", Get("/injection"), false, 200, true, true, "", "ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.request));
    RawResponse r = conn.Read(c.head);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.chunked, c.chunked);
    EXPECT_EQ(r.headers.Get("Content-Length"), c.contentLength);
    EXPECT_EQ(r.body, c.body);
    if (c.name == "no header injection") {
      EXPECT_EQ(r.headers.Get("X-A"), "1  X-Injected: 2");
      EXPECT_FALSE(r.headers.Has("X-Injected"));
      EXPECT_FALSE(r.headers.Has("Bad Name"));
      // Exactly one, the server's own.
      EXPECT_EQ(r.headers.Values("Transfer-Encoding").size(), 1u);
    }
    // A second request on the same connection also shows that the first answer left no stray
    // bytes, such as a body after the 204 or the HEAD: they would spoil the parsing of this one.
    if (c.reusable) {
      ASSERT_TRUE(conn.Send(Get("/chunks")));
      EXPECT_EQ(conn.Read().body, "hello world");
    } else {
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

TEST(ServerResponse, Http10ClientGetsABodyEndedByTheClose) {
  Routes routes = {{"/chunks", [](ResponseWriter& w, Request&) { (void)w.Write("abc"); }}};
  TestServer srv(Route(routes));
  RawConn conn(srv.port());
  // HTTP/1.0 knows no chunks, so with no length declared only the close can mark the end. A Host
  // header is not required in this version either.
  ASSERT_TRUE(conn.Send("GET /chunks HTTP/1.0\r\n\r\n"));
  RawResponse r = conn.Read();
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body, "abc");
}

// The handler answers part of the body before the client has sent the rest:
// neither side holds a whole body.
TEST(ServerStreaming, BothWaysAtOnce) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    char buf[5];
    // Waits for exactly the five bytes of the first part, so the answer starts while the rest of
    // the body is still with the client.
    if (!ReadFull(r.Body(), buf, 5)) return;
    (void)w.Write("got:" + std::string(buf, 5) + ";");
    auto rest = ReadAll(r.Body());
    (void)w.Write("rest:" + (rest ? *rest : "error"));
  });
  struct Case {
    std::string name, head, first, second;
  };
  // In the chunked case the first part is one whole chunk, and the final chunk comes only with the
  // second.
  const std::vector<Case> cases = {
      {"content length", "Content-Length: 10\r\n", "abcde", "fghij"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nabcde\r\n", "5\r\nfghij\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send("POST /s HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.first));
    // The first part of the answer arrives while the request is unfinished.
    std::string got;
    char b[256];
    while (got.find("got:abcde;") == std::string::npos) {
      // Reads the socket directly, as conn.Read() would wait for the end of an answer that cannot
      // end yet. A server that held back either body would leave this call waiting.
      ssize_t k = ::recv(conn.fd(), b, sizeof b, 0);
      ASSERT_GT(k, 0);
      got.append(b, static_cast<std::size_t>(k));
    }
    ASSERT_TRUE(conn.Send(c.second));
    std::string all = got;
    // The empty last chunk ends the answer; the handler declared no length, so it is sent in
    // chunks.
    while (all.find("0\r\n\r\n") == std::string::npos) {
      ssize_t k = ::recv(conn.fd(), b, sizeof b, 0);
      ASSERT_GT(k, 0);
      all.append(b, static_cast<std::size_t>(k));
    }
    EXPECT_NE(all.find("rest:fghij"), std::string::npos);
  }
}

TEST(ServerKeepAlive, ConnectionsAreReused) {
  // The number in each answer shows which request it belongs to.
  std::atomic<int> calls{0};
  Routes routes = {
      {"/n", [&](ResponseWriter& w, Request&) { (void)w.Write(std::to_string(++calls)); }},
      {"/ignore", [](ResponseWriter& w, Request&) { (void)w.Write("ignored"); }},
      {"/echo",
       [](ResponseWriter& w, Request& r) {
         auto body = ReadAll(r.Body());
         (void)w.Write(body ? *body : "error");
       }},
  };
  TestServer srv(Route(routes));

  RawConn conn(srv.port());
  // Sequential requests on one connection, one with an unread body.
  ASSERT_TRUE(conn.Send(Get("/n")));
  EXPECT_EQ(conn.Read().body, "1");
  // The handler leaves these four bytes unread. The server has to skip them, or "body" would be
  // taken as the start of the next request line.
  ASSERT_TRUE(conn.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"));
  EXPECT_EQ(conn.Read().body, "ignored");
  ASSERT_TRUE(
      conn.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "4\r\nbody\r\n0\r\n\r\n"));
  EXPECT_EQ(conn.Read().body, "ignored");
  // Pipelined requests in one write.
  ASSERT_TRUE(conn.Send(
      Get("/n") + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi" + Get("/n")));
  // Answers come back in the order of the requests. The counter stands at 2 because the two
  // "/ignore" requests did not touch it.
  EXPECT_EQ(conn.Read().body, "2");
  EXPECT_EQ(conn.Read().body, "hi");
  EXPECT_EQ(conn.Read().body, "3");
}

TEST(ServerKeepAlive, ExpectContinue) {
  Routes routes = {
      {"/echo",
       [](ResponseWriter& w, Request& r) {
         auto body = ReadAll(r.Body());
         (void)w.Write(body ? *body : "error");
       }},
      {"/ignore", [](ResponseWriter& w, Request&) { (void)w.Write("no"); }},
  };
  TestServer srv(Route(routes));
  {
    RawConn conn(srv.port());
    ASSERT_TRUE(
        conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                  "Expect: 100-continue\r\n\r\n"));
    // The client waits for the interim answer before it sends the body.
    std::string got;
    char b[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t k = ::recv(conn.fd(), b, sizeof b, 0);
      ASSERT_GT(k, 0);
      got.append(b, static_cast<std::size_t>(k));
    }
    // Nothing but the interim answer may be there yet: it is sent when the handler asks for the
    // body, and the handler is now waiting for it.
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.Send("abc"));
    EXPECT_EQ(conn.Read().body, "abc");
  }
  {
    // A body the handler never asked for may never come: answer and close.
    RawConn conn(srv.port());
    ASSERT_TRUE(
        conn.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                  "Expect: 100-continue\r\n\r\n"));
    RawResponse r = conn.Read();
    EXPECT_EQ(r.body, "no");
    // The answer does not announce the close that follows, so the client learns of it from the
    // socket.
    EXPECT_EQ(r.headers.Get("Connection"), "");
    EXPECT_TRUE(conn.WaitClosed());
  }
}

TEST(ServerLimits, HeadersMustArriveInTimeButIdleConnectionsMayWait) {
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  RawConn idle(srv.port());
  ASSERT_TRUE(idle.Send(Get("/")));
  // This connection has finished a request and is now between two, while the next one opened has
  // not sent a byte. Both have to outlast the limit.
  EXPECT_EQ(idle.Read().body, "ok");
  RawConn fresh(srv.port());
  RawConn slow(srv.port());
  // One byte at a time keeps arriving, yet the limit counts from the first.
  ASSERT_TRUE(slow.Send("G"));
  // Over 400 bytes at 50 ms each would take more than 20 s, against a limit of 300 ms. A limit
  // that started again with each byte would never fire here.
  std::string rest = "ET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(400, 'a');
  bool closed = false;
  for (char ch : rest) {
    // Also sets the pace: it waits up to 50 ms for the close before the next byte goes out.
    if (slow.ClosedWithin(50ms)) {
      closed = true;
      break;
    }
    // A failed send means the server has already closed, which counts as the cut too.
    if (!slow.Send(std::string(1, ch))) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed || slow.WaitClosed());
  EXPECT_EQ(slow.received(), "");  // cut off without an answer
  // Connections that waited longer than the limit, new or between
  // requests, still serve.
  for (RawConn* c : {&fresh, &idle}) {
    ASSERT_TRUE(c->Send(Get("/")));
    EXPECT_EQ(c->Read().body, "ok");
  }
}

// A body the handler left unread is read away after the answer, so that the
// connection can carry the next request, but only as long as headers may
// take: a client that announces a body and never sends it is cut off then.
TEST(ServerLimits, AnUnreadBodyThatNeverComesEndsTheConnection) {
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  RawConn stalled(srv.port());
  // Announces 100000 bytes and sends 4. The answer still comes at once, as the handler does not
  // read the body; the wait for the rest starts after it.
  ASSERT_TRUE(stalled.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nsome"));
  EXPECT_EQ(stalled.Read().body, "ok");
  EXPECT_TRUE(stalled.ClosedWithin(
      std::chrono::duration_cast<std::chrono::milliseconds>(testing::kSafety)));
  // One that sends its body in time goes on.
  RawConn prompt(srv.port());
  ASSERT_TRUE(prompt.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"));
  EXPECT_EQ(prompt.Read().body, "ok");
  // The second request shows that the four body bytes were read away and the connection kept.
  ASSERT_TRUE(prompt.Send(Get("/")));
  EXPECT_EQ(prompt.Read().body, "ok");
}

// The parser's field container cannot hold a name or value near 64 KiB,
// well inside the 1 MiB header limit: such a field is refused, whether in
// the headers or in a chunked body's trailer, and the server goes on.
TEST(ServerLimits, FieldsOf64KiBAreRefusedAndTheServerGoesOn) {
  std::mutex mu;
  std::string bodyResult;
  Routes routes = {
      {"/", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); }},
      // Answers without reading the body, which is then read away.
      {"/refuse", [](ResponseWriter& w, Request&) { w.WriteHeader(403); }},
      {"/read",
       [&](ResponseWriter& w, Request& r) {
         auto body = ReadAll(r.Body());
         std::lock_guard lock(mu);
         bodyResult = body ? "read" : "error";
         w.WriteHeader(body ? 200 : 400);
       }},
  };
  TestServer srv(Route(routes));
  // Builds a request with the body "abc" and puts the field after the final chunk, where the
  // server meets it only when it reads the body to its end.
  auto chunked = [](std::string_view path, std::string_view trailer) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" +
           std::string(trailer) + "\r\n\r\n";
  };
  // 65535 is the largest number 16 bits can hold and 65536 the first they cannot, so both sides of
  // that edge are tried.
  for (std::size_t n : {std::size_t{65535}, std::size_t{65536}}) {
    SCOPED_TRACE(n);
    std::string big(n, 'a');
    struct Case {
      std::string name, request;
      int status;
    };
    // In the headers the field gets a 431 before a handler runs. In a trailer it comes too late
    // for that: "/refuse" has already answered 403, so only the connection ends, while "/read"
    // sees its read fail and turns that into a 400.
    const std::vector<Case> cases = {
        {"name", Get("/", big + ": v\r\n"), 431},
        {"value", Get("/", "X-Big: " + big + "\r\n"), 431},
        {"trailer after the answer", chunked("/refuse", "X-Big: " + big), 403},
        {"trailer read by the handler", chunked("/read", "X-Big: " + big), 400},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RawConn conn(srv.port());
      ASSERT_TRUE(conn.Send(c.request));
      EXPECT_EQ(conn.Read().status, c.status);
      EXPECT_TRUE(conn.WaitClosed());
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(bodyResult, "error");
  }
  // A large field the container can hold is served, and so is the next client.
  RawConn conn(srv.port());
  // 60000 bytes are below that edge and inside the header limit, so the size alone is no reason to
  // refuse.
  ASSERT_TRUE(conn.Send(Get("/", "X-Big: " + std::string(60000, 'a') + "\r\n")));
  EXPECT_EQ(conn.Read().body, "ok");
  ASSERT_TRUE(conn.Send(Get("/")));
  EXPECT_EQ(conn.Read().body, "ok");
}

TEST(ServerContext, ClientHangUpCancelsTheRequest) {
  Event started, ended;
  std::optional<Error> err;
  TestServer srv([&](ResponseWriter&, Request& r) {
    started.Set();
    r.ctx.WaitFor(testing::kSafety);
    err = r.ctx.Err();
    ended.Set();
  });
  {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send(Get("/wait")));
    // Hangs up only once the handler is running. The connection closes as this block ends.
    ASSERT_TRUE(started.Wait());
  }
  // err has no lock: the handler sets it before the event, and the test reads it only after.
  ASSERT_TRUE(ended.Wait());
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrCanceled()));
}

TEST(ServerShutdown, CancelsRunningRequestsAndClosesIdleConnections) {
  Event started;
  std::optional<Error> err;
  auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    if (r.path != "/wait") {
      (void)w.Write("idle");
      return;
    }
    started.Set();
    r.ctx.WaitFor(testing::kSafety);
    err = r.ctx.Err();
    (void)w.Write("stopped");
  });
  RawConn idle(srv->port());
  ASSERT_TRUE(idle.Send(Get("/first")));
  RawConn busy(srv->port());
  ASSERT_TRUE(busy.Send(Get("/wait")));
  // Both states have to be reached before the stop: this connection has its answer and sits idle,
  // and the other one's handler is running.
  ASSERT_EQ(idle.Read().body, "idle");
  ASSERT_TRUE(started.Wait());

  // The deadline is far away, so the stop returns because the handler saw its context end and
  // finished. It has written err by then.
  auto served = srv->Stop(std::chrono::steady_clock::now() + testing::kSafety);
  EXPECT_TRUE(served.has_value());
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrCanceled()));
  // Cancelling does not cut the answer: what the handler writes afterwards still arrives whole,
  // marked as the last on its connection.
  RawResponse r = busy.Read();
  EXPECT_EQ(r.body, "stopped");
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  // The port number is still known after the stop, but nothing accepts on it any more.
  RawConn late(srv->port());
  EXPECT_FALSE(late.connected());
}

TEST(ServerShutdown, GivesUpOnAHandlerAtTheDeadline) {
  Event started, release;
  // Keeps the request's context beyond the handler's reach, so the test can look at it while the
  // handler is still stuck.
  std::optional<Context> seen;
  std::mutex mu;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen = r.ctx;
    }
    (void)w.Write("partial");
    started.Set();
    release.Wait();  // ignores its context
    (void)w.Write("late");
  });
  RawConn busy(srv.port());
  ASSERT_TRUE(busy.Send(Get("/stuck")));
  ASSERT_TRUE(started.Wait());

  auto deadline = std::chrono::steady_clock::now() + 200ms;
  auto served = srv.Stop(deadline);
  EXPECT_TRUE(served.has_value());
  // The stop has to use all the time it was given before it gives up on the handler.
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->Done());
  }
  // The cut connection does not look like a whole answer.
  RawResponse r = busy.Read();
  // "partial" went out in a chunk, and the final chunk is not there, so the client can tell that
  // the answer was cut.
  EXPECT_FALSE(r.complete);
  // The handler is still waiting here. It has to be let go before the server and the locals it
  // refers to are destroyed.
  release.Set();
}

TEST(ServerLoad, ManyIdleAndSlowConnectionsDoNotBlockOthers) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  std::vector<std::unique_ptr<RawConn>> idle, slow;
  // All 500 requests are sent before any answer is read, so the connections are open together.
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(idle.back()->Send(Get("/")));
  }
  for (auto& c : idle) ASSERT_EQ(c->Read().body, "ok");  // then they wait, kept alive
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv.port()));
    // Stops in the middle of a header name. If each unfinished request held a thread of a small
    // pool, these hundred would starve the request below.
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nHo"));
  }
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.Send(Get("/")));
  EXPECT_EQ(conn.Read().body, "ok");
  // The kept connections still work too.
  ASSERT_TRUE(idle.front()->Send(Get("/")));
  EXPECT_EQ(idle.front()->Read().body, "ok");
}

// Past the cap, each new connection closes the one waiting longest, never
// the trusted one while another is left; every new client is served.
TEST(ServerLoad, PastTheCapTheLongestIdleCloseUntrustedFirst) {
  ServerOptions opts;
  opts.maxConnections = 3;
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        // The mark belongs to the connection and outlasts the request that set it.
        if (r.path == "/trust") r.Trust();
        (void)w.Write("ok");
      },
      opts);
  // One request each, in this order, so their idle times are in this order.
  // The server marks a connection idle just after its answer is out, so each
  // step waits until it sees every open connection idle (the cap's three,
  // once reached): else a newcomer may find the last one still busy.
  std::size_t opened = 0;
  auto open = [&](std::string_view path) {
    auto c = std::make_unique<RawConn>(srv.port());
    EXPECT_TRUE(c->Send(Get(path)));
    EXPECT_EQ(c->Read().body, "ok");
    // Past the cap a newcomer replaces an older connection, so the number to wait for stays at 3.
    opened = std::min<std::size_t>(opened + 1, opts.maxConnections);
    EXPECT_TRUE(srv.server().WaitIdle(opened, std::chrono::steady_clock::now() + testing::kSafety));
    return c;
  };
  // With window, a and b open, c ends a, d ends b and e ends c, which leaves window, d and e. The
  // window is the oldest throughout, so age alone would have closed it first.
  auto window = open("/trust");
  auto a = open("/");
  auto b = open("/");
  // Three are open: the cap. Each newcomer is served and ends an older one.
  auto c = open("/");
  EXPECT_TRUE(a->WaitClosed());
  auto d = open("/");
  EXPECT_TRUE(b->WaitClosed());
  auto e = open("/");
  EXPECT_TRUE(c->WaitClosed());
  // The window's connection, idle longest of all, still serves; the next
  // newcomer then closes the oldest untrusted one, d.
  ASSERT_TRUE(window->Send(Get("/")));
  EXPECT_EQ(window->Read().body, "ok");
  // The window has just answered again; the next newcomer must find all three idle, or it would
  // choose among fewer.
  EXPECT_TRUE(srv.server().WaitIdle(opened, std::chrono::steady_clock::now() + testing::kSafety));
  auto f = open("/");
  EXPECT_TRUE(d->WaitClosed());
  // Only one connection gives way to a newcomer, so e, younger than d, still serves.
  ASSERT_TRUE(e->Send(Get("/")));
  EXPECT_EQ(e->Read().body, "ok");
}

TEST(Headers, CaseAndOrder) {
  Headers h;
  h.Add("Set-Cookie", "a");
  h.Add("X-Other", "o");
  h.Add("set-cookie", "b");
  // Names match in any case, and with several fields of one name Get returns the first.
  EXPECT_EQ(h.Get("SET-COOKIE"), "a");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a", "b"}));
  // Replaces the first match and removes the others, so two fields are left of three.
  h.Set("SET-cookie", "c");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].value, "c");  // in the first one's place
  EXPECT_EQ(h.Fields()[1].name, "X-Other");
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  // An absent field reads as an empty string, the same as one with an empty value; Has tells the
  // two apart.
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  // A code without a known phrase gives an empty text, not an error.
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace quillo::http
