// Test helper: the five tarnix services implemented in the test's process by recording every call
// (method, request, the Context's authorization and whether it has a deadline) and answering what
// the test set for the method (OK with an empty response by default). The gateway's routes reach
// it as they reach the server's handlers, through a gateway::LocalTarget. Thread-safe.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pkg/gateway/local_target.h"

namespace tarnix::testsupport::gateway {

struct RecordedCall {
  std::string method;  // "/tarnix.io.api.v1alpha1.Backup/GetBackup"
  std::shared_ptr<google::protobuf::Message> request;
  std::string authorization;  // the request's Context
  bool has_deadline = false;
};

struct Reply {
  grpc::Status status = grpc::Status::OK;
  std::shared_ptr<google::protobuf::Message> response;  // copied into the response when set
};

class Recorder {
 public:
  // A target whose invoker of every method of the five tarnix services records into this recorder,
  // which must outlive it. Each call gives a target of its own (closing one leaves the others).
  std::shared_ptr<tarnix::gateway::LocalTarget> NewTarget();

  void SetReply(const std::string& method, Reply reply);
  std::vector<RecordedCall> TakeCalls();

 private:
  grpc::Status Handle(const std::string& method, const contextutil::Context& ctx,
                      const google::protobuf::Message& request, google::protobuf::Message* response);

  std::mutex mu_;
  std::vector<RecordedCall> calls_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Reply> replies_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarnix::testsupport::gateway
