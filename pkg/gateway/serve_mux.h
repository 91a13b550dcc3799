// The gateway's request multiplexer: per-HTTP-method route lists, matching, routing errors and the
// one error handler.
//
// A ServeMux is built once by its Builder (not thread-safe, at start-up) and is immutable
// afterwards: ServeHTTP may run on any number of threads at once, and the mux is shared as
// std::shared_ptr<const ServeMux>.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/gateway/http_types.h"
#include "pkg/gateway/path_template.h"
#include "pkg/util/contextutil/context.h"

namespace tarnix::gateway {

class ServeMux {
 public:
  // Answers one matched request completely: status, headers and body of res.
  // ctx: the request's Context from the serving side (see MethodRoute::Serve).
  using Handler = std::function<void(const contextutil::Context& ctx, const HttpRequest& req, HttpResponse& res,
                                     const PathParams& params, std::string_view peer)>;

  class Builder;

  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Routes one request. The path (percent-decoded, so "%2F" separates segments) is split into
  // segments and the routes of the request's method are tried front to back; the first match runs
  // and blocks for the duration of its call. No match: 404 (code 5 "Not Found") when no route
  // of any method matches the path, 405 (code 12 "Method Not Allowed") when one of another method
  // does; a path that is not absolute or holds a bad escape: 400 (code 3 "Bad Request"). A body over
  // kMaxRequestBodyBytes is refused with 413 (code 8). peer is the client's "ip:port", passed on as
  // "x-forwarded-for" (may be empty). ctx, the request's Context, goes on to the route. Fills res's
  // status, headers and body (payload prepared).
  void ServeHTTP(const contextutil::Context& ctx, const HttpRequest& req, HttpResponse& res,
                 std::string_view peer = {}) const;

  // The one error handler: the JSON body {"code": <gRPC code>, "message": <text>, "details": [...]}
  // with Content-Type application/json and the HTTP status of the code (3 -> 400, 16 -> 401,
  // 2 -> 500, 5 -> 404, 8 -> 429, ...). A refused body uses WriteRequestBodyTooLarge (413).
  static void WriteError(const grpc::Status& status, HttpResponse& res);
  // The same body with an explicit HTTP status (routing errors, refused bodies).
  static void WriteError(const grpc::Status& status, unsigned http_status, HttpResponse& res);
  // The answer to a body over kMaxRequestBodyBytes: HTTP 413 with code 8 (RESOURCE_EXHAUSTED) and
  // the message "request body larger than 4194304 bytes".
  static void WriteRequestBodyTooLarge(HttpResponse& res);

  // The path templates of a method's list, front to back.
  std::vector<std::string> Routes(std::string_view method) const;

 private:
  struct Entry {
    PathTemplate pattern;
    Handler handler;
  };
  struct MethodRoutes {
    std::string method;
    std::vector<Entry> entries;  // front = tried first
  };
  explicit ServeMux(std::vector<MethodRoutes> routes) : routes_(std::move(routes)) {}

  const std::vector<MethodRoutes> routes_;
};

// Collects the routes of a ServeMux at start-up, on one thread.
class ServeMux::Builder {
 public:
  // Puts (pattern, handler) at the front of the list of the HTTP method ("GET", "POST", ...), so
  // that the route registered last is tried first.
  void Handle(std::string_view method, PathTemplate pattern, Handler handler);

  // The mux, immutable from now on.
  std::shared_ptr<const ServeMux> Build() &&;

 private:
  std::vector<MethodRoutes> routes_;
};

}  // namespace tarnix::gateway
