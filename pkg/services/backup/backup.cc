/*
 * Maps the backup operations onto two customresource::Family members, one per Velero resource,
 * both built from the same client and the same total timeout. Create, get, list and update pass
 * straight to the backups family. Deletion takes two steps: it reads the backup through GetBackup,
 * then posts a DeleteBackupRequest through the second family, labelled with the uid that the read
 * returned.
 */
#include "pkg/services/backup/backup.h"

#include "pkg/log/log.h"
#include "pkg/velero/json.h"
#include "pkg/velero/names.h"

namespace tarnix::services::backup {

// The parameter is moved into client_ first, so the families must be built from client_, not from
// `client`. This relies on client_ being declared before them in the class. A null client would be
// dereferenced here.
Services::Services(std::shared_ptr<const engine::VorlanClient> client)
    : client_(std::move(client)),
      backups_(*client_->Apiextensions, customresource::kBackups, client_->timeouts.vorlan.total),
      delete_backup_requests_(*client_->Apiextensions, customresource::kDeleteBackupRequests,
                              client_->timeouts.vorlan.total) {}

std::shared_ptr<Services> New(std::shared_ptr<const engine::VorlanClient> client) {
  return std::make_shared<Services>(std::move(client));
}

StatusOr<velero::Backup> Services::CreateBackup(const contextutil::Context& ctx, const std::string& cluster,
                                                velero::Backup backup) {
  return backups_.Create(ctx, cluster, std::move(backup));
}

StatusOr<velero::Backup> Services::GetBackup(const contextutil::Context& ctx, const std::string& cluster,
                                             const std::string& name) {
  return backups_.Get<velero::Backup>(ctx, cluster, name);
}

StatusOr<velero::BackupList> Services::ListBackups(const contextutil::Context& ctx, const std::string& cluster,
                                                   query::QueryPage* page) {
  return backups_.List<velero::BackupList>(ctx, cluster, page);
}

StatusOr<velero::Backup> Services::UpdateBackup(const contextutil::Context& ctx, const std::string& cluster,
                                                velero::Backup backup) {
  return backups_.Update(ctx, cluster, std::move(backup), *customresource::BackupRule());
}

grpc::Status Services::DeleteBackup(const contextutil::Context& ctx, const std::string& cluster,
                                    const std::string& name) {
  // The read supplies the uid for the label below and ends the call for a missing backup before
  // anything is created.
  auto backup = GetBackup(ctx, cluster, name);
  if (!backup.ok()) {
    TLOG_ERROR << "failed to delete backup, when fetch backup CR " << backup.status().error_message()
               << ", (cluster: " << cluster << ", name " << name << ")";
    return backup.status();
  }

  velero::DeleteBackupRequest request;
  // The request is serialized here, so it must be stamped before StructToString runs.
  delete_backup_requests_.Stamp(request);
  // A generated name lets repeated requests for one backup coexist: "b1" gives the prefix "b1-".
  request.metadata.generateName = name + "-";
  // Label values are limited to 63 characters, so the full name travels in spec.backupName.
  request.metadata.labels[velero::kBackupNameLabel] = GetValidName(name);
  request.metadata.labels[velero::kBackupUIDLabel] = backup->metadata.uid;
  request.spec.backupName = name;
  const std::string text = velero::StructToString(request);

  // CreateText gives back the raw answer, which keeps a failed create distinct from an echo that
  // does not decode.
  auto created = delete_backup_requests_.CreateText(ctx, cluster, text);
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
