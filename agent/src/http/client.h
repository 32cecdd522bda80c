// The agent's one HTTP client to the document server, on libcurl: proxies from
// the environment, connection reuse, transparent gzip, HTTP/1.1, no redirects,
// no overall timeout (each caller bounds its request with its context).
//
// Connection set-up has two limits: the connection (name look-up and TCP)
// 8 s, then the TLS handshake 10 s; TCP keep-alive probes every 30 s; as many
// idle connections are kept as requests ran at once, up to a bound (64), each
// closed after 90 s idle; a request that sets "Expect: 100-continue" waits at
// most 1 s for the interim answer. Do may run on many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "http/headers.h"

namespace quillo::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given (several values of a name too). Without Accept-Encoding
  // (and not for HEAD or a Range) gzip is asked for and decoded here.
  Headers headers;
  Reader* body = nullptr;  // streamed through curl's read callback
  // The body's length: -1 unknown (sent chunked), 0 no body. POST, PUT and
  // PATCH without a body still send "Content-Length: 0". A reader that ends
  // short of a declared length fails the request.
  std::int64_t bodyLength = -1;
  // Limits on a transfer that stalls (zero: none): it fails when no byte
  // moves either way for `idleLimit`, or when fewer than `lowSpeedBytes` a
  // second move for `lowSpeedTime` on end.
  std::chrono::milliseconds idleLimit{0};
  std::int64_t lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
};

struct ClientResponse {
  int status = 0;
  Headers headers;  // Content-Encoding/Length dropped when the client decoded gzip itself
};

// Receives the answer: headers once (interim 1xx answers are skipped), then
// the body chunk by chunk. An error returned from either aborts the transfer
// and becomes Do's result as it is. Either may be empty.
struct ResponseSink {
  std::function<Result<void>(const ClientResponse&)> onHeaders;
  std::function<Result<void>(std::string_view chunk)> onBody;
};

struct ClientOptions {
  std::string userAgent;  // sent when the request sets none
  // The limits of connection set-up: name look-up and TCP, then TLS.
  std::chrono::milliseconds connectTimeout{8000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // The most idle connections kept for reuse. The agent's window opens many
  // requests at once (the pass-through at 32 and more): fewer kept than ran
  // would make every burst open new connections.
  std::size_t idleConnections = 64;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and pushes the answer into `sink`. Transport failures
  // (refused, reset, timeouts, the context ending) are errors with a
  // readable text, "Get \"<url without query>\": <reason>"; the context's own
  // error stays reachable through it. Any HTTP status is a success, but a
  // gzip body that ends early or fails its checksum is an error.
  Result<void> Do(const Context& ctx, const ClientRequest& req, const ResponseSink& sink);

  // Convenience: the whole answer, at most `limit` body bytes (more is an
  // error "body too large").
  struct Whole {
    int status = 0;
    Headers headers;
    std::string body;
  };
  Result<Whole> DoWhole(const Context& ctx, const ClientRequest& req, std::size_t limit);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quillo::http
