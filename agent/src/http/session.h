// Inside the HTTP server: one connection's session. It reads each request's
// headers within the time limit, hands the request to the handler with a body
// reader and a writer, reads away what the handler left of the body, and
// goes on while the connection can carry another request. Nothing a client
// sends makes an exception leave it. Not for use outside http/.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/error.h"
#include "base/io.h"
#include "http/hangup_watcher.h"
#include "http/server_state.h"
#include "http/writer.h"

namespace quillo::http::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

class Session {
 public:
  Session(Server::State& s, Conn& c) : s_(s), c_(c) {}

  void Run();
  int fd() const { return c_.fd.get(); }
  bool stopping() const { return s_.stopping.load(); }
  Result<std::size_t> ReadBody(void* buf, std::size_t n);

 private:
  // Reads what is there into in_, waiting until `deadline` if one is given.
  // 0 means the peer closed, or the deadline passed.
  Result<std::size_t> ReadSome(std::optional<Clock::time_point> deadline);
  void Serve();
  void SendError(int status);
  // Serves one parsed request; true when the connection may be reused.
  bool Handle();
  // Reads away what is left of the request's body, so that the connection can
  // carry the next request: at most kDrainLimit bytes, within the header time
  // limit, and as a connection that may be closed to make room, as one still
  // sending its headers may.
  bool Drain();

  Server::State& s_;
  Conn& c_;
  boost::beast::flat_buffer in_;
  std::optional<RequestParser> parser_;
  SessionWriter* writer_ = nullptr;
  HangupWatcher::Watch watch_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::optional<Error> bodyErr_;
  // While a body is read away after its answer: reading it stops then.
  std::optional<Clock::time_point> bodyDeadline_;
};

}  // namespace quillo::http::detail
