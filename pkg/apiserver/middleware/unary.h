// The identity check and failure containment that every unary handler method runs first.
//
// Convention: every method of every tarnix service handler is written as
//
//   grpc::Status BackupHandler::ListBackups(grpc::ServerContext* sc, const ListBackupsRequest* req,
//                                           ListBackupsResponse* res) {
//     return middleware::Unary(sc, [&](const contextutil::Context& ctx) -> grpc::Status {
//       ...  // uses ctx for every vorlan call (ctx.PrepareOutgoing(client_context))
//     });
//   }
//
// Unary refuses a call whose first "authorization" metadata value is missing or empty with code 16
// (UNAUTHENTICATED) "unauthorized request", without running the body. Otherwise it runs the body
// with a Context that carries that first value, which Context::PrepareOutgoing puts on every vorlan
// call made for the request (later values are never forwarded). An exception escaping the body
// ends the call with code 13 (INTERNAL) and the exception's text; the process goes on. A body that
// returns after the request's deadline ends the call with code 4 (DEADLINE_EXCEEDED) "Deadline
// Exceeded", whatever it returned.
//
// The token is not examined any further here: vorlan judges it.
//
// Where the request comes from: the server calls handler methods with a null server context and
// the request's Context in a contextutil::RequestScope (its gRPC front end and its HTTP/JSON routes
// alike, see request_scope.h); Unary then takes authorization, deadline and cancellation from that
// Context. With a server context (a handler registered on a synchronous gRPC server, as tests do),
// they come from the server context. This is the one place where the identity check and the
// failure containment run, whatever the transport.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <exception>
#include <string>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/contextutil/request_scope.h"
#include "pkg/util/statusor.h"

namespace tarnix::middleware {

inline constexpr char kAuthorizationKey[] = "authorization";
inline constexpr char kUnauthorizedMessage[] = "unauthorized request";

// The first "authorization" value of the call, or an empty string when there is none.
inline std::string FirstAuthorization(const grpc::ServerContext* sc) {
  if (sc == nullptr) return {};
  const auto& md = sc->client_metadata();
  // Equal keys of a multimap keep their arrival order; lower_bound finds the first of them (find may
  // return any).
  auto it = md.lower_bound(kAuthorizationKey);
  if (it == md.end() || it->first != kAuthorizationKey) return {};
  return std::string(it->second.data(), it->second.size());
}

// Checks the caller's authorization and runs body(ctx) as described at the top of this file.
// F: callable as grpc::Status(const contextutil::Context&).
template <class F>
grpc::Status Unary(grpc::ServerContext* sc, F&& body) {
  const contextutil::Context* scoped = sc == nullptr ? contextutil::RequestScope::Current() : nullptr;
  std::string authorization = scoped != nullptr ? scoped->authorization() : FirstAuthorization(sc);
  if (authorization.empty()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnauthorizedMessage);
  try {
    // A call that outlived its deadline ends with code 4, as the caller sees it anyway.
    if (scoped != nullptr) {
      grpc::Status status = std::forward<F>(body)(*scoped);
      return scoped->Expired() ? DeadlineExceededError("Deadline Exceeded") : status;
    }
    const contextutil::Context ctx(std::move(authorization), sc);
    grpc::Status status = std::forward<F>(body)(ctx);
    return ctx.Expired() ? DeadlineExceededError("Deadline Exceeded") : status;
  } catch (const std::exception& e) {
    TLOG_ERROR << "panic in handler: " << e.what();
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  } catch (...) {
    TLOG_ERROR << "panic in handler: unknown failure";
    return grpc::Status(grpc::StatusCode::INTERNAL, "unknown failure");
  }
}

}  // namespace tarnix::middleware
