#include "pkg/services/restore/restore.h"

#include "pkg/services/backup/customresource/family.h"
#include "pkg/velero/names.h"

namespace tarnix::services::restore {

namespace {

StatusOr<customresource::Family> Restores(const engine::VorlanClient& client, const ResourceTable& resources) {
  auto gvr = LookupResource(resources, kRestoreKey);
  if (!gvr.ok()) return gvr.status();
  return customresource::Family(*client.Apiextensions, *gvr, velero::kRestoreKind, client.timeouts.vorlan.total);
}

}  // namespace

ResourceTable DefaultResources() {
  return {{kRestoreKey, {velero::kGroup, velero::kVersion, velero::kRestoreResource}}};
}

Services::Services(engine::InstanceManagerInterface& manager, std::shared_ptr<const engine::VorlanClient> client,
                   ResourceTable resources)
    : restoreManager_(manager), client_(std::move(client)), resources_(std::move(resources)) {}

std::shared_ptr<Services> New(engine::InstanceManagerInterface& manager,
                              std::shared_ptr<const engine::VorlanClient> client, ResourceTable resources) {
  return std::make_shared<Services>(manager, std::move(client), std::move(resources));
}

StatusOr<velero::Restore> Services::CreateRestore(const contextutil::Context& ctx, const std::string& cluster,
                                                  velero::Restore restore) {
  auto family = Restores(*client_, resources_);
  if (!family.ok()) return family.status();
  return family->Create(ctx, cluster, std::move(restore));
}

grpc::Status Services::DeleteRestore(const contextutil::Context& ctx, const std::string& cluster,
                                     const std::string& name) {
  auto family = Restores(*client_, resources_);
  if (!family.ok()) return family.status();
  return family->Delete(ctx, cluster, name);
}

StatusOr<velero::Restore> Services::GetRestore(const contextutil::Context& ctx, const std::string& cluster,
                                               const std::string& name) {
  auto family = Restores(*client_, resources_);
  if (!family.ok()) return family.status();
  return family->Get<velero::Restore>(ctx, cluster, name);
}

StatusOr<velero::RestoreList> Services::ListRestores(const contextutil::Context& ctx, const std::string& cluster,
                                                     query::QueryPage* page) {
  auto family = Restores(*client_, resources_);
  if (!family.ok()) return family.status();
  return family->List<velero::RestoreList>(ctx, cluster, page);
}

}  // namespace tarnix::services::restore
