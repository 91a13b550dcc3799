// What travels with one request through handlers and services: the caller's authorization, which
// every vorlan call made for the request carries on, and the request's deadline and cancellation.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <string>
#include <utility>

namespace tarnix::contextutil {

class Context {
 public:
  Context() = default;
  // A request context: the first "authorization" value of the incoming call, and the call itself
  // (for its deadline and cancellation; may be null, e.g. in tests).
  Context(std::string authorization, const grpc::ServerContext* server)
      : authorization_(std::move(authorization)), server_(server) {}

  const std::string& authorization() const { return authorization_; }
  const grpc::ServerContext* server_context() const { return server_; }

  // True when the caller went away or the deadline passed.
  bool IsCancelled() const { return server_ != nullptr && server_->IsCancelled(); }

  // Prepares an outgoing vorlan call made for this request: the authorization goes along as
  // metadata and the incoming deadline bounds the call.
  void PrepareOutgoing(grpc::ClientContext& out) const {
    if (!authorization_.empty()) out.AddMetadata("authorization", authorization_);
    if (server_ != nullptr) {
      auto deadline = server_->deadline();
      if (deadline != std::chrono::system_clock::time_point::max()) out.set_deadline(deadline);
    }
  }

 private:
  std::string authorization_;
  const grpc::ServerContext* server_ = nullptr;
};

}  // namespace tarnix::contextutil
