// BackupStorageLocationHandler: the tarnix service `BackupStorageLocation`. Each method reads the
// request, calls the storage-location service, converts between tarnix messages and Velero objects
// (convert/convert.h) and builds the response. Every method runs inside middleware::Unary, so it
// refuses a call without authorization and hands the caller's authorization to every vorlan call.
//
// Errors: a service's or conversion's error ends the call unchanged. UpdateBackupStorageLocation
// refuses with code 3 a request whose path name and body metadata.name are both given and differ; a
// body without a name takes the path's.
//
// Thread safety: immutable after construction; methods run concurrently on the server's handler threads.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>

#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/services/backupstoragelocation/backupstoragelocation.h"
#include "pkg/util/contextutil/context.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"

namespace tarnix::bff {

class BackupStorageLocationHandler final {
 public:
  explicit BackupStorageLocationHandler(std::shared_ptr<services::backupstoragelocation::Service> services);

  grpc::Status ListBackupStorageLocations(
      const contextutil::Context& ctx,
      const ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsRequest& req,
      ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsResponse* res);
  grpc::Status ListBackupStorageLocationsWithIdenticalBackend(
      const contextutil::Context& ctx,
      const ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsWithIdenticalBackendRequest& req,
      ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsWithIdenticalBackendResponse* res);
  grpc::Status GetBackupStorageLocation(const contextutil::Context& ctx,
                                        const ::tarnix::io::api::velero::v1alpha1::GetBackupStorageLocationRequest& req,
                                        ::tarnix::io::api::velero::v1alpha1::BackupStorageLocation* res);
  grpc::Status CreateBackupStorageLocation(
      const contextutil::Context& ctx,
      const ::tarnix::io::api::velero::v1alpha1::CreateBackupStorageLocationRequest& req,
      ::tarnix::io::api::velero::v1alpha1::BackupStorageLocation* res);
  grpc::Status UpdateBackupStorageLocation(
      const contextutil::Context& ctx,
      const ::tarnix::io::api::velero::v1alpha1::UpdateBackupStorageLocationRequest& req,
      ::tarnix::io::api::velero::v1alpha1::BackupStorageLocation* res);
  grpc::Status DeleteBackupStorageLocation(
      const contextutil::Context& ctx,
      const ::tarnix::io::api::velero::v1alpha1::DeleteBackupStorageLocationRequest& req,
      ::google::protobuf::Empty* res);

 private:
  const std::shared_ptr<services::backupstoragelocation::Service> services_;
};

// A handler over a fresh storage-location service on the one client cache and vorlan bundle.
std::unique_ptr<BackupStorageLocationHandler> NewBackupStorageLocationHandler(
    engine::InstanceManagerInterface& manager, std::shared_ptr<const engine::VorlanClient> client);

}  // namespace tarnix::bff
