#include "pkg/services/backup/backup.h"

#include "pkg/log/log.h"
#include "pkg/services/backup/customresource/family.h"
#include "pkg/velero/json.h"
#include "pkg/velero/names.h"

namespace tarnix::services::backup {

namespace {

using customresource::Family;

// The family of one table entry; a missing entry is a wiring fault reported as code 2.
StatusOr<Family> FamilyOf(const engine::VorlanClient& client, const ResourceTable& resources, const char* key,
                          const char* kind) {
  auto gvr = LookupResource(resources, key);
  if (!gvr.ok()) return gvr.status();
  return Family(*client.Apiextensions, *gvr, kind, client.timeouts.vorlan.total);
}

}  // namespace

ResourceTable DefaultResources() {
  return {
      {kBackupKey, {velero::kGroup, velero::kVersion, velero::kBackupResource}},
      {kDeleteBackupRequestsKey, {velero::kGroup, velero::kVersion, velero::kDeleteBackupRequestResource}},
  };
}

Services::Services(engine::InstanceManagerInterface& manager, std::shared_ptr<const engine::VorlanClient> client,
                   ResourceTable resources)
    : backupManager_(manager), client_(std::move(client)), resources_(std::move(resources)) {}

std::shared_ptr<Services> New(engine::InstanceManagerInterface& manager,
                              std::shared_ptr<const engine::VorlanClient> client, ResourceTable resources) {
  return std::make_shared<Services>(manager, std::move(client), std::move(resources));
}

StatusOr<velero::Backup> Services::CreateBackup(const contextutil::Context& ctx, const std::string& cluster,
                                                velero::Backup backup) {
  auto family = FamilyOf(*client_, resources_, kBackupKey, velero::kBackupKind);
  if (!family.ok()) return family.status();
  return family->Create(ctx, cluster, std::move(backup));
}

StatusOr<velero::Backup> Services::GetBackup(const contextutil::Context& ctx, const std::string& cluster,
                                             const std::string& name) {
  auto family = FamilyOf(*client_, resources_, kBackupKey, velero::kBackupKind);
  if (!family.ok()) return family.status();
  return family->Get<velero::Backup>(ctx, cluster, name);
}

StatusOr<velero::BackupList> Services::ListBackups(const contextutil::Context& ctx, const std::string& cluster,
                                                   query::QueryPage* page) {
  auto family = FamilyOf(*client_, resources_, kBackupKey, velero::kBackupKind);
  if (!family.ok()) return family.status();
  return family->List<velero::BackupList>(ctx, cluster, page);
}

StatusOr<velero::Backup> Services::UpdateBackup(const contextutil::Context& ctx, const std::string& cluster,
                                                velero::Backup backup) {
  auto family = FamilyOf(*client_, resources_, kBackupKey, velero::kBackupKind);
  if (!family.ok()) return family.status();
  return family->Update(ctx, cluster, std::move(backup), *customresource::BackupRule());
}

grpc::Status Services::DeleteBackup(const contextutil::Context& ctx, const std::string& cluster,
                                    const std::string& name) {
  auto requests = FamilyOf(*client_, resources_, kDeleteBackupRequestsKey, velero::kDeleteBackupRequestKind);
  if (!requests.ok()) return requests.status();

  auto backup = GetBackup(ctx, cluster, name);
  if (!backup.ok()) {
    TLOG_ERROR << "failed to delete backup, when fetch backup CR " << backup.status().error_message()
               << ", (cluster: " << cluster << ", name " << name << ")";
    return backup.status();
  }

  velero::DeleteBackupRequest request;
  requests->Stamp(request);
  request.metadata.generateName = name + "-";
  request.metadata.labels[velero::kBackupNameLabel] = GetValidName(name);
  request.metadata.labels[velero::kBackupUIDLabel] = backup->metadata.uid;
  request.spec.backupName = name;
  const std::string text = velero::StructToString(request);

  auto created = requests->CreateText(ctx, cluster, text);
  if (!created.ok()) {
    TLOG_ERROR << "failed to create DeleteBackupRequest " << created.status().error_message()
               << ", (cluster: " << cluster << ", name " << name << ")";
    return created.status();
  }
  // The deletion has been requested: from here on the call succeeds, so that a caller never
  // requests it a second time.
  auto echo = velero::DecodeJSON<velero::DeleteBackupRequest>(*created);
  if (!echo.ok()) {
    TLOG_ERROR << "failed to json.Unmarshal DeleteBackupRequest " << echo.status().error_message() << ", " << text
               << "\n, (cluster: " << cluster << ", name " << name << ")";
    return grpc::Status::OK;
  }
  TLOG_INFO << "create DeleteBackupRequest " << velero::StructToString(*echo);
  return grpc::Status::OK;
}

}  // namespace tarnix::services::backup
