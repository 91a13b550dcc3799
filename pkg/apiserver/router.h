// The path router of the HTTP server.
//
// Routes are tried in the order they were added; the first whose path matches takes the request.
// A prefix route matches every path that begins with its prefix; an exact route matches its path
// only, and when it lists methods, another method gets 405. A path that is not in clean form
// ("//", "/./", "/../", missing leading "/") is answered with a permanent redirect (301) to its
// clean form, the query kept. No match: 404 "404 page not found".
//
// A Router is built once by its Builder (routes added at start-up on one thread) and is immutable
// afterwards: it is shared as std::shared_ptr<const Router> and serves any number of threads at
// once.
#pragma once

#include <boost/beast/http/verb.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apiserver/http_server.h"

namespace tarnix::apiserver {

// The clean form of a URL path: rooted, without empty, "." or ".." segments, keeping a trailing "/".
std::string CleanPath(std::string_view path);

// Fills res with 404 "404 page not found".
void NotFound(HttpResponse& res);

class Router final : public HttpHandler {
 public:
  class Builder;

  // Answers one request; ctx is the request's Context, peer the client's "ip:port".
  using Handler = std::function<void(const contextutil::Context& ctx, const HttpRequest& req, HttpResponse& res,
                                     std::string_view peer)>;
  // Answers a request whose body is over the route's limit (req holds the header only).
  using Refuser = std::function<void(const HttpRequest& req, HttpResponse& res)>;

  std::size_t BodyLimit(std::string_view target) const override;
  void RefuseBody(const HttpRequest& req, HttpResponse& res) const override;
  void ServeHTTP(const contextutil::Context& ctx, const HttpRequest& req, HttpResponse& res,
                 std::string_view peer) const override;
  bool ServesInline(std::string_view target) const override;

  // Bodies of routes that do not read them.
  static constexpr std::size_t kDefaultBodyLimit = 4 * 1024 * 1024;

 private:
  struct Route {
    std::string path;
    bool prefix;
    std::vector<boost::beast::http::verb> methods;  // empty: all
    Handler handler;
    std::size_t body_limit;
    Refuser refuse;
    bool inline_ = false;
  };
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}
  const Route* Match(std::string_view path) const;

  const std::vector<Route> routes_;
};

// Collects a Router's routes, in the order they are tried.
class Router::Builder {
 public:
  void HandlePrefix(std::string prefix, Handler handler, std::size_t body_limit = kDefaultBodyLimit,
                    Refuser refuse = nullptr);
  // inline_: the handler answers at once and never blocks (see HttpHandler::ServesInline).
  void HandleExact(std::string path, std::vector<boost::beast::http::verb> methods, Handler handler,
                   bool inline_ = false);

  // The router, immutable from now on.
  std::shared_ptr<const Router> Build() &&;

 private:
  std::vector<Route> routes_;
};

// The path of a request target, without query ("/a/b?x=1" -> "/a/b"); an absolute-form target
// ("http://host/a") gives its path.
std::string_view TargetPath(std::string_view target);

}  // namespace tarnix::apiserver
