/*
 * Sends each request to one handler: the path is cleaned first, any other spelling is answered
 * with a redirect, and only a clean path is looked up by scanning the route list. What nothing
 * matches goes to the catch-all.
 */
#include "agent/router.h"

#include "agent/entry.h"
#include "base/strings.h"
#include "http/answers.h"
#include "http/paths.h"

namespace quillo::agent {

void NotFound::serve(http::ResponseWriter& w, http::Request&) {
  http::writePlain(w, 404, kNotFound);
}

void Router::add(std::string_view pattern, std::shared_ptr<RouteHandler> handler) {
  routes_.push_back(Route{std::string(pattern), std::move(handler)});
}

void Router::setCatchAll(std::shared_ptr<RouteHandler> handler) { catchAll_ = std::move(handler); }

bool Router::registered(std::string_view p) const {
  if (p == "/") return true;
  for (const auto& rt : routes_) {
    if (rt.pattern == p) return true;
  }
  return false;
}

void Router::serve(http::ResponseWriter& w, http::Request& r) {
  std::string query = r.rawQuery.empty() ? std::string() : "?" + r.rawQuery;

  std::string path = http::cleanPath(r.path);
  // With only "/x/" registered, "/x" is redirected there; with "/x" registered too, it is served
  // as it stands.
  if (path.back() != '/' && registered(path + "/") && !registered(path)) {
    return http::redirect(w, r, http::escapePath(path + "/") + query, 301);
  }
  if (path != r.path) return http::redirect(w, r, http::escapePath(path) + query, 301);

  const Route* best = nullptr;
  for (const auto& rt : routes_) {
    bool subtree = rt.pattern.back() == '/';
    bool match = subtree ? HasPrefix(path, rt.pattern) : path == rt.pattern;
    // The strict ">" lets the earlier of two equal patterns win.
    if (match && (best == nullptr || rt.pattern.size() > best->pattern.size())) best = &rt;
  }
  if (best == nullptr) return catchAll_->serve(w, r);
  best->handler->serve(w, r);
}

}  // namespace quillo::agent
