#include "pkg/engine/vorlan_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>

#include "pkg/log/log.h"

namespace tarnix::engine {
namespace {

constexpr char kClosingText[] = "grpc: the client connection is closing";

// Fails every call at once, without touching the network, once the connection has been closed.
// It also names vorlan and the method in the text of a call that ran out of time, and reports a
// connection attempt that timed out as a time-out (code 4) rather than as unavailability.
class ClosedConnectionInterceptor : public grpc::experimental::Interceptor {
 public:
  ClosedConnectionInterceptor(std::shared_ptr<std::atomic<bool>> closed, std::string what)
      : closed_(std::move(closed)), what_(std::move(what)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA) && closed_->load()) {
      hijacked_ = true;
      methods->Hijack();
      return;
    }
    if (hijacked_) {
      if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_RECV_MESSAGE)) {
        methods->FailHijackedRecvMessage();
      }
      if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_RECV_STATUS)) {
        *methods->GetRecvStatus() = CancelledError(kClosingText);
      }
    }
    if (!hijacked_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      grpc::Status* status = methods->GetRecvStatus();
      if (status != nullptr && (status->error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                                (status->error_code() == grpc::StatusCode::UNAVAILABLE &&
                                 status->error_message().find("timed out") != std::string::npos))) {
        *status = DeadlineExceededError(what_ + ": " + status->error_message());
      }
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
  const std::string what_;  // "vorlan <address> <method>"
  bool hijacked_ = false;
};

class ClosedConnectionInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  ClosedConnectionInterceptorFactory(std::shared_ptr<std::atomic<bool>> closed, std::string endpoint)
      : closed_(std::move(closed)), endpoint_(std::move(endpoint)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    std::string what = "vorlan " + endpoint_;
    if (info != nullptr && info->method() != nullptr) what += std::string(" ") + info->method();
    return new ClosedConnectionInterceptor(closed_, std::move(what));
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
  const std::string endpoint_;
};

}  // namespace

StatusOr<std::shared_ptr<VorlanClient>> New(contextutil::RootContext& root, const std::string& endpoint,
                                            const grpc::ChannelArguments& dial_options, const Timeouts& timeouts) {
  const util::net::Limits& limits = timeouts.vorlan;
  if (endpoint.empty()) {
    return InvalidArgumentError("vorlan endpoint is empty");
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<ClosedConnectionInterceptorFactory>(closed, endpoint));
  grpc::ChannelArguments args = dial_options;
  if (limits.connect.count() > 0) {
    // A connection attempt lasts at most the larger of this and the current back-off.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(limits.connect.count()));
  }
  // The channel connects lazily: creating it never waits for vorlan.
  std::shared_ptr<grpc::Channel> channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      endpoint, grpc::InsecureChannelCredentials(), args, std::move(interceptors));
  if (!channel) return UnknownError("failed to dial vorlan at " + endpoint);

  auto client = std::make_shared<VorlanClient>();
  client->Apiextensions = vorlanv1::Apiextensions::NewStub(channel);
  client->Apps = vorlanv1::Apps::NewStub(channel);
  client->Core = vorlanv1::Core::NewStub(channel);
  client->Rbac = vorlanv1::RBAC::NewStub(channel);
  client->Storage = vorlanv1::Storage::NewStub(channel);
  client->Workspace = vorlanv1::Workspace::NewStub(channel);
  client->Cluster = vorlanv1::Cluster::NewStub(channel);
  client->endpoint = endpoint;
  client->channel = channel;
  client->closed_flag = closed;
  client->timeouts = timeouts;

  // Closing: later calls fail at once; the transport is let go with the last reference.
  root.OnCancel([closed, endpoint] {
    closed->store(true);
    TLOG_V(1) << "closed the vorlan connection to " << endpoint;
  });
  return client;
}

}  // namespace tarnix::engine
