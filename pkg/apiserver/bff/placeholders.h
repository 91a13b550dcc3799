// Stand-in handlers of the five tarnix services: each method passes the identity check and then
// answers code 12 (UNIMPLEMENTED). A service's real handler replaces its class here one by one
// (the frame builds them in pkg/apiserver/apiserver.cc, installSorvaneAPIs).
#pragma once

#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"

namespace tarnix::bff {

// Derives from the generated synchronous service class, whose own methods also answer
// UNIMPLEMENTED by default. Dropping an override would therefore still compile and still fail the
// call, but it would skip middleware::Unary and lose the message with the method name. The class
// has no fields, so concurrent calls share nothing. A gRPC server does not own the services
// registered with it, so an instance has to outlive the server that uses it.
class PlaceholderScheduleHandler final : public ::tarnix::io::api::v1alpha1::Schedule::Service {
 public:
  // The override keyword ties each signature to the generated base: if a message type in the proto
  // changes, the build stops here instead of leaving a method that gRPC would not call.
  grpc::Status ListSchedules(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ListSchedulesRequest* req, ::tarnix::io::api::velero::v1alpha1::ListSchedulesResponse* res) override;
  // Two different things are called Schedule: the service in api::v1alpha1, which is the base
  // class, and the message in velero::v1alpha1, which is the response. The full paths keep them
  // apart.
  grpc::Status GetSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::GetScheduleRequest* req, ::tarnix::io::api::velero::v1alpha1::Schedule* res) override;
  grpc::Status CreateSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::CreateScheduleRequest* req, ::tarnix::io::api::velero::v1alpha1::Schedule* res) override;
  grpc::Status UpdateSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::UpdateScheduleRequest* req, ::tarnix::io::api::velero::v1alpha1::Schedule* res) override;
  // Deletion has no result message beyond Empty, so success or failure travels in the returned
  // status.
  grpc::Status DeleteSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::DeleteScheduleRequest* req, ::google::protobuf::Empty* res) override;
  // Pause and resume return a whole Schedule, unlike delete, so their signatures leave room to
  // hand back the changed object.
  grpc::Status PauseSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::PauseScheduleRequest* req, ::tarnix::io::api::velero::v1alpha1::Schedule* res) override;
  grpc::Status ResumeSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ResumeScheduleRequest* req, ::tarnix::io::api::velero::v1alpha1::Schedule* res) override;
};

// Like the schedule class it is final, so a real backup handler cannot extend it and has to derive
// from the generated Backup::Service itself.
class PlaceholderBackupHandler final : public ::tarnix::io::api::v1alpha1::Backup::Service {
 public:
  grpc::Status ListBackups(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ListBackupsRequest* req, ::tarnix::io::api::velero::v1alpha1::ListBackupsResponse* res) override;
  grpc::Status GetBackup(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::GetBackupRequest* req, ::tarnix::io::api::velero::v1alpha1::Backup* res) override;
  grpc::Status CreateBackup(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::CreateBackupRequest* req, ::tarnix::io::api::velero::v1alpha1::Backup* res) override;
  // Takes its own request type, separate from the create one, though both calls answer with the
  // same Backup message.
  grpc::Status UpdateBackup(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::UpdateBackupRequest* req, ::tarnix::io::api::velero::v1alpha1::Backup* res) override;
  grpc::Status DeleteBackup(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::DeleteBackupRequest* req, ::google::protobuf::Empty* res) override;
};

// Declares list, get, create and delete, with no update as the backup class has. An rpc added to
// the service later would compile without an override here and fall back to the generated default,
// bypassing the middleware.
class PlaceholderRestoreHandler final : public ::tarnix::io::api::v1alpha1::Restore::Service {
 public:
  grpc::Status ListRestores(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ListRestoresRequest* req, ::tarnix::io::api::velero::v1alpha1::ListRestoresResponse* res) override;
  grpc::Status GetRestore(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::GetRestoreRequest* req, ::tarnix::io::api::velero::v1alpha1::Restore* res) override;
  grpc::Status CreateRestore(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::CreateRestoreRequest* req, ::tarnix::io::api::velero::v1alpha1::Restore* res) override;
  grpc::Status DeleteRestore(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::DeleteRestoreRequest* req, ::google::protobuf::Empty* res) override;
};

// The base class and the velero message again share a name, BackupStorageLocation; here the base
// is the service that is registered with the server.
class PlaceholderBackupStorageLocationHandler final : public ::tarnix::io::api::v1alpha1::BackupStorageLocation::Service {
 public:
  grpc::Status ListBackupStorageLocations(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsRequest* req, ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsResponse* res) override;
  // A second list call with its own message types; it needs its own override, as overriding the
  // plain list does not cover it.
  grpc::Status ListBackupStorageLocationsWithIdenticalBackend(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsWithIdenticalBackendRequest* req, ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsWithIdenticalBackendResponse* res) override;
  grpc::Status GetBackupStorageLocation(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::GetBackupStorageLocationRequest* req, ::tarnix::io::api::velero::v1alpha1::BackupStorageLocation* res) override;
  grpc::Status CreateBackupStorageLocation(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::CreateBackupStorageLocationRequest* req, ::tarnix::io::api::velero::v1alpha1::BackupStorageLocation* res) override;
  grpc::Status UpdateBackupStorageLocation(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::UpdateBackupStorageLocationRequest* req, ::tarnix::io::api::velero::v1alpha1::BackupStorageLocation* res) override;
  grpc::Status DeleteBackupStorageLocation(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::DeleteBackupStorageLocationRequest* req, ::google::protobuf::Empty* res) override;
};

// Groups calls on several kinds of cluster object under one service, which is why its messages
// span several API packages. Replacing this class means providing all seven methods, since one
// left out would fall through to the generated default.
class PlaceholderKubernetesHandler final : public ::tarnix::io::api::v1alpha1::Kubernetes::Service {
 public:
  grpc::Status ListNamespacesSummary(grpc::ServerContext* sc, const ::tarnix::io::api::core::v1alpha1::ListNamespacesSummaryRequest* req, ::tarnix::io::api::core::v1alpha1::ListNamespacesSummaryResponse* res) override;
  grpc::Status ListTarnixClusters(grpc::ServerContext* sc, const ::tarnix::io::api::tarnixcluster::v1alpha1::ListTarnixClustersRequest* req, ::tarnix::io::api::tarnixcluster::v1alpha1::ListTarnixClustersResponse* res) override;
  grpc::Status ListVolumeSnapshotClasses(grpc::ServerContext* sc, const ::tarnix::io::api::storage::v1alpha1::ListVolumeSnapshotClassesRequest* req, ::tarnix::io::api::storage::v1alpha1::ListVolumeSnapshotClassesResponse* res) override;
  // Answers with a single VolumeSnapshotClass, while the list call above it uses a response
  // wrapper.
  grpc::Status EnableVolumeSnapshotClass(grpc::ServerContext* sc, const ::tarnix::io::api::storage::v1alpha1::EnableVolumeSnapshotClassRequest* req, ::tarnix::io::api::storage::v1alpha1::VolumeSnapshotClass* res) override;
  grpc::Status ListAllUserRoleSummary(grpc::ServerContext* sc, const ::tarnix::io::api::tarnixcluster::v1alpha1::ListAllUserRoleSummaryRequest* req, ::tarnix::io::api::tarnixcluster::v1alpha1::ListAllUserRoleSummaryResponse* res) override;
  grpc::Status ListClusterPreferredResources(grpc::ServerContext* sc, const ::tarnix::io::api::tarnixcluster::v1alpha1::ListClusterPreferredResourcesRequest* req, ::tarnix::io::api::tarnixcluster::v1alpha1::ListClusterPreferredResourcesResponse* res) override;
  // Uses a response wrapper even though it is a create call; the creates in the other classes
  // return the object directly.
  grpc::Status CreateResource(grpc::ServerContext* sc, const ::tarnix::io::api::tarnixcluster::v1alpha1::CreateResourceRequest* req, ::tarnix::io::api::tarnixcluster::v1alpha1::CreateResourceResponse* res) override;
};

}  // namespace tarnix::bff
