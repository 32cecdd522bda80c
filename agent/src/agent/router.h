// The route table of the local server: patterns mapped to handler objects.
// The table is filled while the agent is built and only read afterwards, so
// serving takes no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services/route_handler.h"
#include "http/server.h"

namespace quillo::agent {

// Answers "404 page not found": the subtrees whose handlers are not built yet.
class NotFound : public RouteHandler {
 public:
  void serve(http::ResponseWriter& w, http::Request& r) override;
};

class Router : public RouteHandler {
 public:
  // Routes `pattern` to `handler`: a final "/" covers the subtree, otherwise
  // the path exactly. Of several matching patterns the longest wins. One
  // handler may serve several patterns.
  void add(std::string_view pattern, std::shared_ptr<RouteHandler> handler);
  // What answers the paths that no pattern covers.
  void setCatchAll(std::shared_ptr<RouteHandler> handler);

  // Redirects a path that is not in its clean form (and a subtree's name
  // without its final "/") with 301, then hands the request to its handler.
  void serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  struct Route {
    std::string pattern;
    std::shared_ptr<RouteHandler> handler;
  };
  bool registered(std::string_view path) const;

  std::vector<Route> routes_;
  std::shared_ptr<RouteHandler> catchAll_ = std::make_shared<NotFound>();
};

}  // namespace quillo::agent
