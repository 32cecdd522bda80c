// The agent's one HTTP client to the document server, on libcurl: proxies from
// the environment, connection reuse, transparent gzip, HTTP/1.1, no redirects,
// no overall timeout (each caller bounds its request with its context).
#pragma once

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
  Headers headers;
  Reader* body = nullptr;        // streamed through curl's read callback
  std::int64_t bodyLength = -1;  // -1: unknown, sent chunked
};

struct ClientResponse {
  int status = 0;
  Headers headers;  // Content-Encoding/Length dropped when the client decoded gzip itself
};

// Receives the answer: headers once, then the body chunk by chunk. An error
// returned from either aborts the transfer and becomes Do's result.
struct ResponseSink {
  std::function<Result<void>(const ClientResponse&)> onHeaders;
  std::function<Result<void>(std::string_view chunk)> onBody;
};

struct ClientOptions {
  std::string userAgent;  // sent when the request sets none
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and pushes the answer into `sink`. Transport failures
  // (refused, reset, timeouts, the context ending) are errors with a
  // readable text; any HTTP status is a success.
  Result<void> Do(const Context& ctx, const ClientRequest& req, const ResponseSink& sink);

  // Convenience: the whole answer, at most `limit` body bytes (more is an
  // error "body too large").
  struct Whole {
    int status = 0;
    Headers headers;
    std::string body;
  };
  Result<Whole> DoWhole(const Context& ctx, const ClientRequest& req, std::size_t limit);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace quillo::http
