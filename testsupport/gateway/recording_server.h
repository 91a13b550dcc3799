// A real gRPC server on 127.0.0.1 that implements the five tarnix services by recording every call
// (method, request, metadata) and answering what the test set for the method (OK with an empty
// response by default). Thread-safe.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace tarnix::testsupport::gateway {

struct RecordedCall {
  std::string method;  // "/tarnix.io.api.v1alpha1.Backup/GetBackup"
  std::shared_ptr<google::protobuf::Message> request;
  std::multimap<std::string, std::string> metadata;
  bool has_deadline = false;
};

struct Reply {
  grpc::Status status = grpc::Status::OK;
  std::shared_ptr<google::protobuf::Message> response;  // copied into the response when set
  std::multimap<std::string, std::string> initial_metadata;
};

class Recorder {
 public:
  grpc::Status Handle(grpc::ServerContext* ctx, const char* method, const google::protobuf::Message& request,
                      google::protobuf::Message* response);
  void SetReply(const std::string& method, Reply reply);
  std::vector<RecordedCall> TakeCalls();

 private:
  std::mutex mu_;
  std::vector<RecordedCall> calls_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Reply> replies_ ABSL_GUARDED_BY(mu_);
};

class RecordingServer {
 public:
  RecordingServer();  // starts serving on 127.0.0.1 on a free port
  ~RecordingServer();
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  Recorder& recorder() { return recorder_; }

 private:
  struct Services;
  Recorder recorder_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tarnix::testsupport::gateway
