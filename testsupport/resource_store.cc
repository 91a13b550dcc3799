#include "testsupport/resource_store.h"
namespace tarnix::testsupport {
ResourceStore::ResourceStore() {}
void ResourceStore::RegisterType(const ResourceType&) {}
std::vector<ResourceType> ResourceStore::Types() const { return {}; }
std::optional<ResourceType> ResourceStore::FindType(const std::string&, const std::string&, const std::string&) const { return std::nullopt; }
std::optional<ResourceType> ResourceStore::FindTypeByKind(const std::string&, const std::string&) const { return std::nullopt; }
void ResourceStore::AddCluster(const FakeCluster&) {}
std::vector<FakeCluster> ResourceStore::Clusters() const { return {}; }
bool ResourceStore::HasCluster(const std::string&) const { return false; }
StatusOr<nlohmann::json> ResourceStore::Create(const std::string&, const ResourceType&, const std::string&, nlohmann::json) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<nlohmann::json> ResourceStore::Update(const std::string&, const ResourceType&, const std::string&, nlohmann::json) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<nlohmann::json> ResourceStore::Patch(const std::string&, const ResourceType&, const std::string&, const std::string&, const nlohmann::json&, bool) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<nlohmann::json> ResourceStore::Get(const std::string&, const ResourceType&, const std::string&, const std::string&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
grpc::Status ResourceStore::Delete(const std::string&, const ResourceType&, const std::string&, const std::string&) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<std::vector<nlohmann::json>> ResourceStore::List(const std::string&, const ResourceType&, const std::string&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
grpc::Status ResourceStore::Put(const std::string&, nlohmann::json) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
std::string ResourceStore::NotFoundText(const ResourceType&, const std::string&) { return ""; }
StatusOr<std::vector<nlohmann::json>> FilterObjects(std::vector<nlohmann::json>, const std::string&, const std::string&, const std::vector<std::string>&) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
void SortObjects(std::vector<nlohmann::json>&, const std::string&, bool) {}
}  // namespace tarnix::testsupport
