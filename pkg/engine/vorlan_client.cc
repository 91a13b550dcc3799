#include "pkg/engine/vorlan_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>

#include "pkg/log/log.h"

namespace tarnix::engine {
namespace {

constexpr char kClosingText[] = "grpc: the client connection is closing";

// Fails every call at once, without touching the network, once the connection has been closed.
class ClosedConnectionInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit ClosedConnectionInterceptor(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}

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
        *methods->GetRecvStatus() = grpc::Status(grpc::StatusCode::CANCELLED, kClosingText);
      }
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
  bool hijacked_ = false;
};

class ClosedConnectionInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit ClosedConnectionInterceptorFactory(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new ClosedConnectionInterceptor(closed_);
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

}  // namespace

StatusOr<std::shared_ptr<VorlanClient>> New(contextutil::RootContext& root, const std::string& endpoint,
                                           const grpc::ChannelArguments& dial_options) {
  if (endpoint.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "vorlan endpoint is empty");
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<ClosedConnectionInterceptorFactory>(closed));
  // The channel connects lazily: creating it never waits for vorlan.
  std::shared_ptr<grpc::Channel> channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      endpoint, grpc::InsecureChannelCredentials(), dial_options, std::move(interceptors));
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
  client->closed_ = closed;

  // Closing: later calls fail at once; the transport is let go with the last reference.
  root.OnCancel([closed, endpoint] {
    closed->store(true);
    TLOG_V(1) << "closed the vorlan connection to " << endpoint;
  });
  return client;
}

}  // namespace tarnix::engine
