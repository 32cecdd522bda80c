// The agent's HTTP/1.1 server: one thread per connection over blocking
// sockets (the only client is one web view on loopback), a time limit on
// request headers, no idle limit, streaming bodies both ways, and an orderly
// stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "http/headers.h"

namespace quillo::http {

class Request {
 public:
  std::string method;
  std::string target;    // the request target exactly as sent: raw path and query
  std::string rawPath;   // the target up to "?", as sent
  std::string path;      // rawPath percent-decoded
  std::string rawQuery;  // after "?", as sent (empty when none)
  Headers headers;
  std::string host;        // the Host header
  std::string remoteAddr;  // the peer as "address:port"
  // The declared body length: 0 for a request without a body, -1 when the
  // length is unknown (a chunked body).
  std::int64_t contentLength = 0;
  // Cancelled when the server stops or when the client goes away.
  Context ctx = Context::Background();

  // The request body as a stream (empty for a request without one).
  Reader& Body() { return *body_; }
  void SetBody(std::unique_ptr<Reader> body) { body_ = std::move(body); }

  // Marks the connection as the window's (its request passed the guard):
  // when connections must be closed to make room, the others go first.
  void Trust() const {
    if (trust_) trust_();
  }
  void SetTrust(std::function<void()> trust) { trust_ = std::move(trust); }

 private:
  std::unique_ptr<Reader> body_;
  std::function<void()> trust_;
};

// The answer to one request. Header() may be changed until the first
// WriteHeader or Write; Write without WriteHeader sends 200. A body whose
// length is not set in Content-Length is sent chunked; one shorter than the
// Content-Length it set closes the connection. The status line and headers go
// out with the first Write (or Flush, or the handler's end); every Write is
// sent at once, so a relay needs no Flush. A handler that writes nothing
// answers with an empty body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Fails once the client is gone, after Abort, and past the Content-Length
  // set; the handler should then stop writing. Bodies of HEAD answers are
  // dropped.
  virtual Result<void> Write(const void* buf, std::size_t n) = 0;
  Result<void> Write(std::string_view s) { return Write(s.data(), s.size()); }
  // Sends the status line and headers if they have not gone out yet.
  virtual Result<void> Flush() = 0;
  // Ends the answer so that it cannot look complete: the connection is closed
  // without the final chunk (or short of the announced length).
  virtual void Abort() = 0;
  virtual bool HeaderWritten() const = 0;
  virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

class Listener {
 public:
  // Binds and listens on host:port (port 0: the system chooses).
  static Result<Listener> Listen(const std::string& host, std::uint16_t port);
  std::uint16_t Port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Stops listening: later connection attempts are refused.
  void Close() { (void)fd_.Close(); }

 private:
  Listener(Fd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  Fd fd_;
  std::uint16_t port_ = 0;
};

// The most connections kept open at once. Past it, the server closes those
// waiting longest for a request (connections never trusted first), so a new
// client is always served however many others hold connections open.
inline constexpr std::size_t kMaxConnections = 1024;

struct ServerOptions {
  // Once a request has begun, its headers must be complete within this time.
  std::chrono::milliseconds headerTimeout{15000};
  std::size_t maxHeaderBytes = 1 << 20;
  std::size_t maxConnections = kMaxConnections;
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until Shutdown; request contexts derive
  // from `base`. After Shutdown it closes the listener and returns no error
  // once Shutdown has returned; any other end is the accept failure.
  Result<void> Serve(Listener& listener, const Context& base);

  // Stops listening at once, closes idle connections, cancels the contexts of
  // running requests and waits for them until `deadline`; connections still
  // busy then are closed. Returns when done (or when the deadline passed).
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // Waits until at least `n` connections wait for their next request, or
  // until the deadline (false then). A client has its answer a moment before
  // the connection's thread goes back to waiting, so a test that depends on
  // which connections are idle waits for the server to see them so.
  bool WaitIdle(std::size_t n, std::chrono::steady_clock::time_point deadline);

  // The destructor shuts down at once if that was not done, then waits for
  // every connection's thread: handlers must end once their context ends.

  struct State;

 private:
  std::shared_ptr<State> s_;  // shared with the connection threads
};

}  // namespace quillo::http
