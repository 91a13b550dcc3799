// The gRPC face of the tarnix services: one grpc::Service per tarnix service, whose methods use
// gRPC's callback API with the messages left encoded (raw ByteBuffer), so that no gRPC thread ever
// runs a handler. Each call decodes its request on a handler thread (util::Executor), calls the
// implementation through the MethodTable and finishes the call from there.
//
// Per call: the request's Context is built once, when the call arrives, from the first
// "authorization" value, the call's deadline (cut to the request limit from the call's arrival when
// that comes sooner) and a fresh Cancellation, and is handed to the method; the Cancellation fires
// when the client cancels the call or the deadline passes (the reactor's OnCancel, and a deadline
// watch armed at arrival). A call whose deadline passed while it waited for a thread ends with
// code 4 without running.
//
// The services carry the names and methods of the tarnix services, so server reflection lists them
// as usual. Thread safety: built at start-up; afterwards gRPC calls into it from its own threads.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/apiserver/method_table.h"
#include "pkg/util/workerpool/executor.h"

namespace tarnix::apiserver {

class GrpcFrontend final : public grpc::Service {
 public:
  // The service service_full_name of table; table and workers must outlive the service.
  // request_timeout: the time limit of a call, from its arrival.
  GrpcFrontend(const MethodTable& table, const std::string& service_full_name, util::Executor& workers,
               std::chrono::milliseconds request_timeout = std::chrono::seconds(60));

 private:
  std::vector<std::unique_ptr<std::string>> names_;  // the methods' names, which gRPC refers to
};

}  // namespace tarnix::apiserver
