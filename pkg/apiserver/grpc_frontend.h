// The gRPC face of the tarnix services: one grpc::Service per tarnix service, whose methods use
// gRPC's callback API with the messages left encoded (raw ByteBuffer), so that no gRPC thread ever
// runs a handler. Each call decodes its request on a handler thread (WorkerPool), calls the
// implementation through the MethodTable and finishes the call from there.
//
// Per call: the first "authorization" value, the call's deadline and a fresh Cancellation make the
// request's Context; the Cancellation fires when the client cancels the call or its deadline passes
// (the reactor's OnCancel, and the deadline watch of the MethodTable).
//
// The services carry the names and methods of the tarnix services, so server reflection lists them
// as usual. Thread safety: built at start-up; afterwards gRPC calls into it from its own threads.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/apiserver/method_table.h"
#include "pkg/apiserver/worker_pool.h"

namespace tarnix::apiserver {

class GrpcFrontend final : public grpc::Service {
 public:
  // The service service_full_name of table; table and workers must outlive the service.
  GrpcFrontend(const MethodTable& table, const std::string& service_full_name, WorkerPool& workers);

 private:
  std::vector<std::unique_ptr<std::string>> names_;  // the methods' names, which gRPC refers to
};

}  // namespace tarnix::apiserver
