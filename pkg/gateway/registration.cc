#include "pkg/gateway/registration.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "pkg/gateway/route.h"

namespace tarnix::gateway {
namespace {

constexpr char kPackage[] = "tarnix.io.api.v1alpha1.";

StatusOr<const google::protobuf::ServiceDescriptor*> FindService(const std::string& full_name) {
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(full_name);
  if (service == nullptr) {
    return InternalError("service " + full_name + " is not linked into this program");
  }
  return service;
}

}  // namespace

grpc::Status RegisterServiceHandlerFromEndpoint(const std::string& service_full_name, contextutil::RootContext& root,
                                                ServeMux& mux, const std::string& endpoint) {
  auto service = FindService(service_full_name);
  if (!service.ok()) return service.status();
  if (endpoint.empty()) return InvalidArgumentError("grpc: empty target");
  // A bare ":port" names no host; the gateway's calls go to this host.
  const std::string target = endpoint.front() == ':' ? "127.0.0.1" + endpoint : endpoint;
  // The channel connects in the background, on the first call.
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto connection = std::make_shared<Connection>(target, std::move(channel));
  grpc::Status st = RegisterServiceRoutes(mux, *service, connection);
  if (!st.ok()) {
    connection->Close();
    return st;
  }
  root.OnCancel([connection] { connection->Close(); });
  return grpc::Status::OK;
}

grpc::Status RegisterServiceHandlerInProcess(const std::string& service_full_name, contextutil::RootContext& root,
                                             ServeMux& mux, std::shared_ptr<LocalTarget> target) {
  TARNIX_ASSIGN_OR_RETURN(const google::protobuf::ServiceDescriptor* service, FindService(service_full_name));
  TARNIX_RETURN_IF_ERROR(RegisterServiceRoutes(mux, service, std::shared_ptr<const LocalTarget>(target)));
  root.OnCancel([target] { target->Close(); });
  return grpc::Status::OK;
}

#define TARNIX_GATEWAY_REGISTRATIONS(Service)                                                         \
  grpc::Status Register##Service##HandlerFromEndpoint(contextutil::RootContext& root, ServeMux& mux,  \
                                                      const std::string& endpoint) {                  \
    return RegisterServiceHandlerFromEndpoint(std::string(kPackage) + #Service, root, mux, endpoint); \
  }

TARNIX_GATEWAY_REGISTRATIONS(Schedule)
TARNIX_GATEWAY_REGISTRATIONS(Backup)
TARNIX_GATEWAY_REGISTRATIONS(Restore)
TARNIX_GATEWAY_REGISTRATIONS(BackupStorageLocation)
TARNIX_GATEWAY_REGISTRATIONS(Kubernetes)

#undef TARNIX_GATEWAY_REGISTRATIONS

}  // namespace tarnix::gateway
