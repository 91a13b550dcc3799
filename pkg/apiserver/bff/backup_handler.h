// BackupHandler: the tarnix service `Backup` (lists, reads, creates, updates and deletes Velero
// backups of a member cluster), with a download link of each backup's log in its status.
//
// Each method runs through middleware::Unary (identity check, failure containment), reads the
// request's fields, calls the backup service, converts between Velero objects and API messages and
// builds the response. Errors of the services and conversions end the call unchanged; link
// computation never does, and ends in time for the items to be answered before the deadline (see
// pkg/services/s3link/s3link.h).
//
// Thread safety: created once at start-up and shared by every request thread; holds only the
// services, which are thread-safe. Everything else lives for one request.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>

#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/services/backup/backup.h"
#include "pkg/services/backupstoragelocation/backupstoragelocation.h"
#include "pkg/services/kubernetes/kubernetes.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/workerpool/executor.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"

namespace tarnix::bff {

class BackupHandler final {
 public:
  BackupHandler(std::shared_ptr<services::backup::Service> services,
                std::shared_ptr<services::backupstoragelocation::Service> backupStorageLocationService,
                std::shared_ptr<services::kubernetes::Service> kubernetesServices, util::Executor* executor);

  // One page of the backups (query page from page, page_size, sort_by, sort_dir, fuzzy_name and
  // the label "velero.io/schedule-name" for schedule_name); label_selector and field_selector are
  // not used. Each backup with a status carries the link of its own storage location's log.
  grpc::Status ListBackups(const contextutil::Context& ctx,
                           const ::tarnix::io::api::velero::v1alpha1::ListBackupsRequest& req,
                           ::tarnix::io::api::velero::v1alpha1::ListBackupsResponse* res);
  grpc::Status GetBackup(const contextutil::Context& ctx,
                         const ::tarnix::io::api::velero::v1alpha1::GetBackupRequest& req,
                         ::tarnix::io::api::velero::v1alpha1::Backup* res);
  // Creates the request's backup; gives the stored one (no link).
  grpc::Status CreateBackup(const contextutil::Context& ctx,
                            const ::tarnix::io::api::velero::v1alpha1::CreateBackupRequest& req,
                            ::tarnix::io::api::velero::v1alpha1::Backup* res);
  // Replaces the fields the API carries of the backup the path names (read-modify-write in the
  // service); a body without metadata.name takes the path's, a different one is refused with code 3
  // (INVALID_ARGUMENT). Gives the stored backup (no link).
  grpc::Status UpdateBackup(const contextutil::Context& ctx,
                            const ::tarnix::io::api::velero::v1alpha1::UpdateBackupRequest& req,
                            ::tarnix::io::api::velero::v1alpha1::Backup* res);
  // Asks Velero to delete the backup and its data (a DeleteBackupRequest).
  grpc::Status DeleteBackup(const contextutil::Context& ctx,
                            const ::tarnix::io::api::velero::v1alpha1::DeleteBackupRequest& req,
                            ::google::protobuf::Empty* res);

 private:
  std::shared_ptr<services::backup::Service> services_;
  std::shared_ptr<services::backupstoragelocation::Service> backupStorageLocationService_;
  std::shared_ptr<services::kubernetes::Service> kubernetesServices_;
  util::Executor* const executor_;  // runs the S3 checks of a page
};

// A BackupHandler over fresh backup, storage-location and cluster services on the shared client
// cache and vorlan bundle.
std::unique_ptr<BackupHandler> NewBackupHandler(engine::InstanceManagerInterface& manager,
                                                std::shared_ptr<const engine::VorlanClient> client,
                                                util::Executor* executor);

}  // namespace tarnix::bff
