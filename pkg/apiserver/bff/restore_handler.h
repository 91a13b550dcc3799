// RestoreHandler: the tarnix service `Restore` (lists, reads, creates and deletes Velero restores of
// a member cluster), with download links of each restore's log and results in its status.
//
// Each method runs through middleware::Unary (identity check, failure containment), reads the
// request's fields, calls the restore service, converts between Velero objects and API messages and
// builds the response. Errors of the services and conversions end the call unchanged; link
// computation never does, and ends in time for the items to be answered before the deadline (see
// pkg/services/s3link/s3link.h). A restore's links come from the storage location of the backup it
// restores.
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
#include "pkg/services/restore/restore.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/workerpool/executor.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"

namespace tarnix::bff {

class RestoreHandler final {
 public:
  RestoreHandler(std::shared_ptr<services::restore::Service> services,
                 std::shared_ptr<services::backupstoragelocation::Service> backupStorageLocationService,
                 std::shared_ptr<services::backup::Service> backupServices,
                 std::shared_ptr<services::kubernetes::Service> kubernetesServices, util::Executor* executor);

  // One page of the restores (query page from page, page_size, sort_by, sort_dir, fuzzy_name);
  // label_selector and field_selector are not used. Each restore with a status carries the
  // results and log links of its backup's storage location.
  grpc::Status ListRestores(const contextutil::Context& ctx,
                            const ::tarnix::io::api::velero::v1alpha1::ListRestoresRequest& req,
                            ::tarnix::io::api::velero::v1alpha1::ListRestoresResponse* res);
  grpc::Status GetRestore(const contextutil::Context& ctx,
                          const ::tarnix::io::api::velero::v1alpha1::GetRestoreRequest& req,
                          ::tarnix::io::api::velero::v1alpha1::Restore* res);
  // Creates the request's restore; gives the stored one (no links).
  grpc::Status CreateRestore(const contextutil::Context& ctx,
                             const ::tarnix::io::api::velero::v1alpha1::CreateRestoreRequest& req,
                             ::tarnix::io::api::velero::v1alpha1::Restore* res);
  grpc::Status DeleteRestore(const contextutil::Context& ctx,
                             const ::tarnix::io::api::velero::v1alpha1::DeleteRestoreRequest& req,
                             ::google::protobuf::Empty* res);

 private:
  std::shared_ptr<services::restore::Service> services_;
  std::shared_ptr<services::backupstoragelocation::Service> backupStorageLocationService_;
  std::shared_ptr<services::backup::Service> backupServices_;
  std::shared_ptr<services::kubernetes::Service> kubernetesServices_;
  util::Executor* const executor_;  // runs the S3 checks of a page
};

// A RestoreHandler over fresh restore, storage-location, backup and cluster services on the shared
// client cache and vorlan bundle.
std::unique_ptr<RestoreHandler> NewRestoreHandler(engine::InstanceManagerInterface& manager,
                                                  std::shared_ptr<const engine::VorlanClient> client,
                                                  util::Executor* executor);

}  // namespace tarnix::bff
