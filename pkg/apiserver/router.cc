/*
 * Picks the handler for each HTTP request by comparing its path with a fixed list of routes.
 * ServeHTTP first redirects a path that CleanPath would change, then asks Match for the route,
 * checks the method and calls the handler. BodyLimit, RefuseBody and ServesInline look up the same
 * route from the target alone, so they can be asked before a request is served.
 */
#include "pkg/apiserver/router.h"

namespace tarnix::apiserver {

namespace http = boost::beast::http;

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running up to and including p.size() handles the last segment too; after it, i is p.size() + 1
  // and the loop ends.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // At the root there is nothing to drop, so "/../../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

// The result is a view into target (or a literal "/"), so it must not outlive the target's buffer.
std::string_view TargetPath(std::string_view target) {
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t start = target.find("://") + 3;
    size_t slash = target.find('/', start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

void NotFound(HttpResponse& res) {
  res.result(http::status::not_found);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
  res.prepare_payload();
}

void Router::Builder::HandlePrefix(std::string prefix, Handler handler, std::size_t body_limit, Refuser refuse) {
  routes_.push_back(Route{std::move(prefix), true, {}, std::move(handler), body_limit, std::move(refuse)});
}

void Router::Builder::HandleExact(std::string path, std::vector<http::verb> methods, Handler handler, bool inline_) {
  routes_.push_back(
      Route{std::move(path), false, std::move(methods), std::move(handler), kDefaultBodyLimit, nullptr, inline_});
}

// Moves the routes out, hence callable only on an rvalue builder. Router's constructor is private,
// which rules out std::make_shared here.
std::shared_ptr<const Router> Router::Builder::Build() && {
  return std::shared_ptr<const Router>(new Router(std::move(routes_)));
}

const Router::Route* Router::Match(std::string_view path) const {
  for (const auto& r : routes_) {
    // Plain text comparison: the prefix "/apis/" does not match "/apis", while a prefix without
    // the trailing slash would also match "/apisx".
    if (r.prefix ? path.substr(0, r.path.size()) == r.path : path == r.path) return &r;
  }
  return nullptr;
}

bool Router::ServesInline(std::string_view target) const {
  const Route* r = Match(TargetPath(target));
  return r != nullptr && r->inline_;
}

std::size_t Router::BodyLimit(std::string_view target) const {
  const Route* r = Match(TargetPath(target));
  return r != nullptr ? r->body_limit : kDefaultBodyLimit;
}

void Router::RefuseBody(const HttpRequest& req, HttpResponse& res) const {
  const Route* r = Match(TargetPath(ToStd(req.target())));
  if (r != nullptr && r->refuse) {
    r->refuse(req, res);
    return;
  }
  res.result(http::status::payload_too_large);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "413 Request Entity Too Large\n";
  res.prepare_payload();
}

void Router::ServeHTTP(const contextutil::Context& ctx, const HttpRequest& req, HttpResponse& res,
                       std::string_view peer) const {
  std::string_view target = ToStd(req.target());
  std::string_view path = TargetPath(target);
  // A CONNECT target is host:port rather than a path, so cleaning it would make a wrong redirect.
  if (req.method() != http::verb::connect) {
    std::string clean = CleanPath(path);
    if (clean != path) {
      size_t q = target.find('?');
      // The query comes from the full target, since path has lost it: "/a//b?x=1" goes to
      // "/a/b?x=1".
      if (q != std::string_view::npos) clean.append(target.substr(q));
      res.result(http::status::moved_permanently);
      res.set(http::field::location, clean);
      res.body().clear();
      res.prepare_payload();
      return;
    }
  }
  const Route* r = Match(path);
  if (r == nullptr) {
    NotFound(res);
    return;
  }
  // Matching has already settled on this route, so a wrong method ends in 405 and later routes are
  // not tried.
  if (!r->methods.empty()) {
    bool allowed = false;
    for (auto m : r->methods) allowed = allowed || m == req.method();
    if (!allowed) {
      res.result(http::status::method_not_allowed);
      res.body().clear();
      res.prepare_payload();
      return;
    }
  }
  r->handler(ctx, req, res, peer);
}

}  // namespace tarnix::apiserver
