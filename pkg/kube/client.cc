#include "pkg/kube/client.h"
namespace tarnix::kube {
struct Client::Impl {};
Client::Client(const Config& config) : config_(config) {}
Client::~Client() = default;
StatusOr<std::shared_ptr<const Client>> Client::Create(const Config&) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<Namespace> Client::GetNamespace(const std::string&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<NamespaceList> Client::ListNamespaces(const ListOptions&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<Deployment> Client::GetDeployment(const std::string&, const std::string&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<DaemonSet> Client::GetDaemonSet(const std::string&, const std::string&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<Secret> Client::GetSecret(const std::string&, const std::string&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<nlohmann::json> Client::Do(const std::string&, const std::string&, const std::string*) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<nlohmann::json> ResourceClient::Get(const std::string&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<nlohmann::json> ResourceClient::List(const ListOptions&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<nlohmann::json> ResourceClient::Create(const nlohmann::json&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
std::optional<int64_t> RemainingItemCount(const nlohmann::json&) { return std::nullopt; }
StatusOr<std::string> ResourcePath(const GroupVersionResource&, const std::string&, const std::string&) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
std::string EscapePathSegment(std::string_view s) { return std::string(s); }
}  // namespace tarnix::kube
