/*
 * Lets calls run in the test's process: the resolver in NewTarget turns a method name into an
 * invoker, and the invoker ends in Handle. Handle stores a copy of the call and gives the reply
 * set for that name. Targets made by one Recorder share its calls and replies under mu_.
 */
#include "testsupport/gateway/recording_target.h"

#include <google/protobuf/descriptor.h>

namespace tarnix::testsupport::gateway {

std::shared_ptr<tarnix::gateway::LocalTarget> Recorder::NewTarget() {
  return std::make_shared<tarnix::gateway::LocalTarget>([this](const std::string& full_method) {
    // "/tarnix.io.api.v1alpha1.Backup/GetBackup": a method of one of the five services.
    const size_t slash = full_method.rfind('/');
    // For "/tarnix.io.api.v1alpha1.Backup/GetBackup" the slash is at 30, so this takes the 29
    // characters from 1: "tarnix.io.api.v1alpha1.Backup".
    const std::string service = full_method.substr(1, slash == std::string::npos ? 0 : slash - 1);
    const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
    // The generated pool can hold other linked-in services, so the package is checked as well.
    if (service.rfind("tarnix.io.api.v1alpha1.", 0) != 0 || descriptor == nullptr ||
        descriptor->FindMethodByName(full_method.substr(slash + 1)) == nullptr) {
      return tarnix::gateway::Invoker();
    }
    // full_method is captured by copy, since the invoker can be called after this lookup has
    // returned.
    return tarnix::gateway::Invoker([this, full_method](const contextutil::Context& ctx,
                                                        const google::protobuf::Message& request,
                                                        google::protobuf::Message* response) {
      return Handle(full_method, ctx, request, response);
    });
  });
}

grpc::Status Recorder::Handle(const std::string& method, const contextutil::Context& ctx,
                              const google::protobuf::Message& request, google::protobuf::Message* response) {
  std::lock_guard<std::mutex> lock(mu_);
  RecordedCall call;
  call.method = method;
  call.request.reset(request.New());
  call.request->CopyFrom(request);
  call.authorization = ctx.authorization();
  call.has_deadline = ctx.has_deadline();
  calls_.push_back(std::move(call));
  // Found, not removed: the reply serves later calls too.
  auto it = replies_.find(method);
  if (it == replies_.end()) return grpc::Status::OK;
  if (it->second.response) response->CopyFrom(*it->second.response);
  return it->second.status;
}

void Recorder::SetReply(const std::string& method, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[method] = std::move(reply);
}

std::vector<RecordedCall> Recorder::TakeCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedCall> out;
  out.swap(calls_);
  return out;
}

}  // namespace tarnix::testsupport::gateway
