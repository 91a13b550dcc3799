// Test stage of the Schedule and BackupStorageLocation services end to end: the vorlan and ingress
// stand-ins on 127.0.0.1 over one store, and the whole server (tarnix-apiserver's frame, in this
// process, on an ephemeral port) serving gRPC and HTTP/JSON on one port.
//
// The server is started once per test process and left running until the process ends (the frame
// has no stop); tests use the shared store with names of their own.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

#include "pkg/util/contextutil/root_context.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/bff/in_process_server.h"
#include "testsupport/http_exchange.h"
#include "testsupport/vorlan_stage.h"

namespace tarnix::testsupport::bff {

inline constexpr char kToken[] = "Bearer schedule-test-token";

using testsupport::HttpAnswer;

class ServerStage : public VorlanStage {
 public:
  static ServerStage& Get() {
    static ServerStage* stage = new ServerStage();  // lives until the process ends
    return *stage;
  }

  int port() const { return port_; }

  std::unique_ptr<::tarnix::io::api::v1alpha1::Schedule::Stub> Schedules() const {
    return ::tarnix::io::api::v1alpha1::Schedule::NewStub(channel_);
  }
  std::unique_ptr<::tarnix::io::api::v1alpha1::BackupStorageLocation::Stub> Locations() const {
    return ::tarnix::io::api::v1alpha1::BackupStorageLocation::NewStub(channel_);
  }
  // A client context carrying the caller's token (or none when `token` is empty).
  static std::unique_ptr<grpc::ClientContext> Call(const std::string& token = kToken) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    if (!token.empty()) ctx->AddMetadata("authorization", token);
    return ctx;
  }

  // One HTTP/1.1 request to the server's port; `token` empty sends no Authorization header.
  HttpAnswer Http(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& token = kToken) const {
    return HttpExchange(method, "http://127.0.0.1:" + std::to_string(port_) + path, body, token);
  }

 private:
  ServerStage() : VorlanStage({"c1", "c2", "c3"}) {
    port_ = StartInProcessServer(root_, vorlan().address(), ingress().address()).Port();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

  contextutil::RootContext root_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace tarnix::testsupport::bff
