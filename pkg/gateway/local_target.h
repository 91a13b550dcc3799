// Services implemented in this process, as the gateway's routes see them: a call of a method is a
// direct call of its implementation with the request's Context, without a socket and without
// encoding the messages again.
//
// Thread safety: built at start-up; Find and the invokers run on any number of threads at once.
// Close() ends it: calls made afterwards fail with code 1 "grpc: the client connection is closing".
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "pkg/util/contextutil/context.h"

namespace tarnix::gateway {

// Runs one call of a method: request has its input type, response (empty) its output type.
using Invoker = std::function<grpc::Status(const contextutil::Context& ctx, const google::protobuf::Message& request,
                                           google::protobuf::Message* response)>;

class LocalTarget {
 public:
  // The invoker of "/package.Service/Method"; an empty function when this process has none.
  using Resolver = std::function<Invoker(const std::string& full_method)>;

  explicit LocalTarget(Resolver resolver) : resolver_(std::move(resolver)) {}
  Invoker Find(const std::string& full_method) const { return resolver_(full_method); }
  void Close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  const Resolver resolver_;
  std::atomic<bool> closed_{false};
};

}  // namespace tarnix::gateway
