// The request a serving thread works on right now.
//
// Handler methods keep the signature of the generated synchronous gRPC services
// (grpc::ServerContext*, request, response), but the server runs them without a gRPC server
// context: its gRPC front end (callback API) and its HTTP/JSON routes call them directly, with the
// server context null. Whoever calls a handler method that way first opens a RequestScope with the
// request's Context (authorization, deadline, cancellation); middleware::Unary, seeing a null server
// context, takes the request's Context from the innermost open scope. Without a scope (and without
// a server context) the call has no identity and is refused.
//
// Thread safety: a scope belongs to the thread that opened it and must be closed (destroyed) on that
// thread, innermost first. The Context it refers to must outlive the scope.
#pragma once

#include "pkg/util/contextutil/context.h"

namespace tarnix::contextutil {

class RequestScope {
 public:
  explicit RequestScope(const Context& ctx) : previous_(current_) { current_ = &ctx; }
  ~RequestScope() { current_ = previous_; }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // The Context of the innermost open scope of this thread, or null.
  static const Context* Current() { return current_; }

 private:
  const Context* previous_;
  static inline thread_local const Context* current_ = nullptr;
};

}  // namespace tarnix::contextutil
