// Test helper: handlers served the way tarnix-apiserver serves them (a method table and the gRPC
// front end, the request's Context built when a call arrives) on a gRPC server of their own on
// 127.0.0.1. The server is shut down first when the helper goes.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/apiserver/grpc_frontend.h"
#include "pkg/apiserver/method_table.h"
#include "pkg/util/workerpool/executor.h"

namespace tarnix::testsupport::bff {

class FrontendServer {
 public:
  // add fills the table (e.g. apiserver::AddBackupService); services are the full names of the
  // services to serve ("tarnix.io.api.v1alpha1.Backup"); the handler methods run on workers, which
  // must outlive the server. Throws std::runtime_error when the server cannot start.
  FrontendServer(const std::function<grpc::Status(apiserver::MethodTable::Builder&)>& add,
                 const std::vector<std::string>& services, util::Executor& workers) {
    apiserver::MethodTable::Builder table;
    grpc::Status added = add(table);
    if (!added.ok()) throw std::runtime_error("method table: " + added.error_message());
    table_ = std::move(table).Build();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (const auto& service : services) {
      frontends_.push_back(std::make_unique<apiserver::GrpcFrontend>(*table_, service, workers));
      builder.RegisterService(frontends_.back().get());
    }
    server_ = builder.BuildAndStart();
    if (server_ == nullptr || port_ == 0) throw std::runtime_error("handler server did not start");
  }
  ~FrontendServer() { server_->Shutdown(); }
  FrontendServer(const FrontendServer&) = delete;
  FrontendServer& operator=(const FrontendServer&) = delete;

  int port() const { return port_; }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

 private:
  std::shared_ptr<const apiserver::MethodTable> table_;
  std::vector<std::unique_ptr<apiserver::GrpcFrontend>> frontends_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tarnix::testsupport::bff
