#include "pkg/engine/instance_manager.h"
namespace tarnix::engine {
StatusOr<std::shared_ptr<const Client>> InstanceManager::GetInstanceClient(const std::string&) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<std::shared_ptr<const Client>> InstanceManager::GetAllClustersClient() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
InstanceManager& NewInstanceManager() { static InstanceManager* m = new InstanceManager(); return *m; }
kube::Config buildClusterConfig(const std::string&) { return {}; }
kube::Config buildAllClustersConfig() { return {}; }
int GetEnvWithDefaultInt(const std::string&, int def) { return def; }
}  // namespace tarnix::engine
