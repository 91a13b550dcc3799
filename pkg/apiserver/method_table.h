// The server's dispatch table: for each method of the services this process serves, how to call its
// implementation, without a socket and without encoding the messages again.
//
// A handler class implements a service's methods as member functions
//
//   grpc::Status Method(const contextutil::Context& ctx, const Req& req, Res* res);
//
// and the table is built once at start-up (MethodTable::Builder) from those member-function
// pointers, bound to the handler objects, with each method's request and response types checked
// against the service's descriptor; afterwards it is immutable and shared. An Invoker answers code 4
// without calling anything when the request's deadline has passed (the serving side armed its
// deadline watch at the request's arrival); otherwise it calls the handler method with the request's
// Context, which middleware::Unary, the first thing every handler method runs, checks for identity.
// Both the gRPC front end (grpc_frontend.h) and the HTTP/JSON routes
// (gateway::RegisterServiceHandlerInProcess) call methods through this table.
//
// A method whose request names a member cluster (a `cluster` field) holds a slot of that cluster's
// share of the handler threads (engine::ClusterShare, when the binding was given one) for the whole
// call: a call that finds the share used up answers code 14 at once and calls nothing. Calls
// without authorization, or with an empty cluster, take no slot (they wait on no cluster).
//
// Thread safety: a Builder is used on one thread at start-up; the built table, Find and the
// invokers from any number of threads at once.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/engine/cluster_share.h"
#include "pkg/gateway/local_target.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/statusor.h"

namespace tarnix::apiserver {

using gateway::Invoker;

struct MethodEntry {
  const google::protobuf::MethodDescriptor* method = nullptr;
  std::string full_method;  // "/tarnix.io.api.v1alpha1.Backup/GetBackup"
  const google::protobuf::Message* request_prototype = nullptr;
  const google::protobuf::Message* response_prototype = nullptr;
  Invoker invoke;
};

// One method of a service and the handler member function that implements it.
struct MethodBinding {
  std::string_view name;  // the method's name in its service ("GetBackup")
  const google::protobuf::Descriptor* input = nullptr;
  const google::protobuf::Descriptor* output = nullptr;
  Invoker invoke;
};

// A request message that names the member cluster it works on.
template <class Req>
concept NamesCluster = requires(const Req& req) {
  { req.cluster() } -> std::convertible_to<const std::string&>;
};

// Binds the method `name` to handler->*method (handler must outlive the table). The table checks
// Req and Res against the method's descriptor when it is built, so the invoker's casts are safe.
// `share` (may be null: no share is counted) must outlive the table too.
template <class H, class Req, class Res>
MethodBinding Bind(std::string_view name, H* handler,
                   grpc::Status (H::*method)(const contextutil::Context&, const Req&, Res*),
                   engine::ClusterShare* share = nullptr) {
  Invoker invoke = [handler, method, share](const contextutil::Context& ctx, const google::protobuf::Message& request,
                                            google::protobuf::Message* response) {
    // Nothing is called for a request whose time ran out before it got here.
    if (ctx.Expired()) return DeadlineExceededError("Deadline Exceeded");
    const Req& req = static_cast<const Req&>(request);
    engine::ClusterShare::Slot slot;
    if constexpr (NamesCluster<Req>) {
      // A call without authorization is refused by the handler before it calls anything.
      if (share != nullptr && !req.cluster().empty() && !ctx.authorization().empty()) {
        StatusOr<engine::ClusterShare::Slot> taken = share->Take(req.cluster());
        if (!taken.ok()) return taken.status();
        slot = std::move(*taken);
      }
    }
    return (handler->*method)(ctx, req, static_cast<Res*>(response));
  };
  return MethodBinding{name, Req::descriptor(), Res::descriptor(), std::move(invoke)};
}

class MethodTable {
 public:
  class Builder {
   public:
    // Adds the service service_full_name ("tarnix.io.api.v1alpha1.Backup") of the generated
    // descriptor pool, each of its methods called through its binding. Fails with code 13 when the
    // service is not linked in or a method of its descriptor has no binding of matching types
    // ("method table: no call for <method>"); nothing is added then.
    grpc::Status Add(const std::string& service_full_name, std::vector<MethodBinding> bindings);

    // The table, immutable from now on.
    std::shared_ptr<const MethodTable> Build() &&;

   private:
    std::map<std::string, MethodEntry, std::less<>> entries_;
  };

  // The entry of "/package.Service/Method", or null.
  const MethodEntry* Find(std::string_view full_method) const;

  // The entries of one service ("tarnix.io.api.v1alpha1.Backup"), in descriptor order.
  std::vector<const MethodEntry*> Service(const std::string& service_full_name) const;

 private:
  explicit MethodTable(std::map<std::string, MethodEntry, std::less<>> entries) : entries_(std::move(entries)) {}

  const std::map<std::string, MethodEntry, std::less<>> entries_;
};

}  // namespace tarnix::apiserver
