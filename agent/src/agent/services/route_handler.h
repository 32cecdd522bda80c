// What the router's table holds: one object per subtree of the local server,
// built with references to the services it uses.
#pragma once

#include "http/server.h"

namespace quillo::agent {

class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  // Answers one request that has passed the guard. May run on many threads
  // at once, and must end soon after `r.ctx` ends.
  virtual void serve(http::ResponseWriter& w, http::Request& r) = 0;
};

}  // namespace quillo::agent
