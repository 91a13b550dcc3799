// The identity check and failure containment that every unary handler method runs first.
//
// Convention: every method of every tarnix service handler is written as
//
//   grpc::Status BackupHandler::ListBackups(const contextutil::Context& ctx, const ListBackupsRequest& req,
//                                           ListBackupsResponse* res) {
//     return middleware::Unary(ctx, [&]() -> grpc::Status {
//       ...  // uses ctx for every vorlan call (ctx.PrepareOutgoing(client_context))
//     });
//   }
//
// ctx is the request's Context, built once where the request arrived (the gRPC front end, or the
// HTTP server and the JSON gateway's route) and handed down explicitly; its authorization is the
// first "authorization" metadata value of the call (later values are never forwarded).
//
// Unary refuses a call whose authorization is missing or empty with code 16 (UNAUTHENTICATED)
// "unauthorized request", without running the body. Otherwise it runs the body, whose vorlan calls
// carry that authorization through Context::PrepareOutgoing. An exception escaping the body ends
// the call with code 13 (INTERNAL) and the exception's text; the process goes on. A body that
// returns after the request's deadline ends the call with code 4 (DEADLINE_EXCEEDED) "Deadline
// Exceeded", whatever it returned.
//
// The token is not examined any further here: vorlan judges it. This is the one place where the
// identity check and the failure containment run, whatever the transport.
#pragma once

#include <grpcpp/support/status.h>

#include <exception>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/statusor.h"

namespace tarnix::middleware {

inline constexpr char kAuthorizationKey[] = "authorization";
inline constexpr char kUnauthorizedMessage[] = "unauthorized request";

// Checks the caller's authorization and runs body() as described at the top of this file.
// F: callable as grpc::Status().
template <class F>
grpc::Status Unary(const contextutil::Context& ctx, F&& body) {
  if (ctx.authorization().empty()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnauthorizedMessage);
  try {
    grpc::Status status = std::forward<F>(body)();
    // A call that outlived its deadline ends with code 4, as the caller sees it anyway.
    return ctx.Expired() ? DeadlineExceededError("Deadline Exceeded") : status;
  } catch (const std::exception& e) {
    TLOG_ERROR << "panic in handler: " << e.what();
    return InternalError(e.what());
  } catch (...) {
    TLOG_ERROR << "panic in handler: unknown failure";
    return InternalError("unknown failure");
  }
}

}  // namespace tarnix::middleware
