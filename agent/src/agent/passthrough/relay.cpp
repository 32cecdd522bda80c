/*
 * Sends a request to the server and writes the answer to the client chunk by chunk as it arrives.
 * copyOf lets a caller replay a request with another body, and the result of relayForward tells
 * whether a response was begun: after false the caller may still write one of its own, such as
 * writeOffline.
 */
#include "agent/passthrough/relay.h"

#include <memory>

#include "base/json.h"
#include "http/answers.h"

namespace quillo::agent {

namespace {

const Error& errClientGone() {
  static const Error e("the client went away");
  return e;
}

// A reader that is not its owner's: the forward may drop it while the
// request's own body stays readable.
class BorrowedReader final : public Reader {
 public:
  explicit BorrowedReader(Reader& in) : in_(in) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override { return in_.Read(buf, n); }

 private:
  Reader& in_;
};

}  // namespace

http::Request copyOf(const http::Request& r, Reader& body, std::int64_t length) {
  http::Request c;
  c.method = r.method;
  c.target = r.target;
  c.rawPath = r.rawPath;
  c.path = r.path;
  c.rawQuery = r.rawQuery;
  c.headers = r.headers;
  c.host = r.host;
  c.remoteAddr = r.remoteAddr;
  c.contentLength = length;
  c.ctx = r.ctx;
  c.SetBody(std::make_unique<BorrowedReader>(body));
  return c;
}

bool relayForward(Upstream& up, http::ResponseWriter& w, http::Request& fwd,
                  const std::string& server, const std::function<void(int status)>& answered) {
  bool got = false;
  http::ResponseSink sink{
      [&](const http::ClientResponse& resp) -> Result<void> {
        // Set before any step that writes, so a failure from here on still counts as an answer and
        // the caller does not write a second one.
        got = true;
        if (answered) answered(resp.status);
        copyResponseHeaders(w.Header(), resp.headers, server);
        w.WriteHeader(resp.status);
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        if (!w.Write(chunk)) return Fail(errClientGone());
        return Ok();
      },
  };
  auto res = up.forward(fwd, server, sink);
  // The status may already be sent, so the failure cannot become another answer; aborting keeps a
  // cut body from looking complete.
  if (got && !res) w.Abort();
  return got;
}

void writeOffline(http::ResponseWriter& w) {
  http::writeJSON(w, 503, Json{{"error", "offline"}, {"offline", true}});
}

void writeBadBody(http::ResponseWriter& w) {
  http::writeJSON(w, 400, Json{{"error", ErrClientBody().Text()}});
}

}  // namespace quillo::agent
