// The server's dispatch table: for each method of the tarnix services, how to call its
// implementation in this process, without a socket and without encoding the messages again.
//
// The table is built once at start-up from the service descriptors and the handler objects and is
// read-only afterwards. An Invoker answers code 4 without calling anything when the request's
// deadline has passed (the serving side armed its deadline watch at the request's arrival); otherwise
// it opens a contextutil::RequestScope with the request's Context and calls the handler method with a
// null server context; middleware::Unary, which every handler method runs first, then does the
// identity check and the failure containment. Both the gRPC front end (grpc_frontend.h) and the HTTP/JSON
// routes (gateway::RegisterServiceHandlerInProcess) call methods through this table.
//
// Thread safety: Add and Freeze at start-up on one thread; Find and the invokers from any thread.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/contextutil/context.h"

namespace tarnix::apiserver {

// Runs one call: request has the method's input type, response (empty) its output type.
using Invoker = std::function<grpc::Status(const contextutil::Context& ctx, const google::protobuf::Message& request,
                                           google::protobuf::Message* response)>;

struct MethodEntry {
  const google::protobuf::MethodDescriptor* method = nullptr;
  std::string full_method;  // "/tarnix.io.api.v1alpha1.Backup/GetBackup"
  const google::protobuf::Message* request_prototype = nullptr;
  const google::protobuf::Message* response_prototype = nullptr;
  Invoker invoke;
};

class MethodTable {
 public:
  // Adds every method of the tarnix service that `handler` implements (an object of a generated
  // "<Service>::Service" subclass, which must outlive the table). Fails with code 13 naming a
  // method of the service's descriptor the table has no call for.
  grpc::Status Add(grpc::Service* handler);

  // The entry of "/package.Service/Method", or null.
  const MethodEntry* Find(std::string_view full_method) const;

  // The entries of one service ("tarnix.io.api.v1alpha1.Backup"), in descriptor order.
  std::vector<const MethodEntry*> Service(const std::string& service_full_name) const;

 private:
  std::map<std::string, MethodEntry, std::less<>> entries_;
};

}  // namespace tarnix::apiserver
