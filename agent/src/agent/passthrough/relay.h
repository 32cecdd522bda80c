// The forward of a request the outbox's handlers take over, with the server's
// answer relayed to the window as the pass-through relays it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/services/upstream.h"
#include "base/io.h"
#include "http/server.h"

namespace quillo::agent {

// The request `r` as it goes to the server, reading its body of `length`
// bytes (-1: unknown) through `body`, which outlives it and is not owned.
http::Request copyOf(const http::Request& r, Reader& body, std::int64_t length);

// Forwards `fwd` to `server` and relays the answer to `w`; `answered` (when
// given) runs with the status before anything is written. False when no
// answer came (the forward has then reported the failure, unless the
// request's context had ended); an answer that breaks off is aborted.
bool relayForward(Upstream& up, http::ResponseWriter& w, http::Request& fwd,
                  const std::string& server, const std::function<void(int status)>& answered = {});

// The answer of the agent when the server cannot be reached.
void writeOffline(http::ResponseWriter& w);
// 400: the client's request body broke off before its end.
void writeBadBody(http::ResponseWriter& w);

}  // namespace quillo::agent
