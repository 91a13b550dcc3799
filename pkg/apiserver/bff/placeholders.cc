/*
 * Answers the calls of five gRPC services with an UNIMPLEMENTED status, so that the services can
 * be registered before there is working logic behind them. Each handler method passes its server
 * context and a small lambda to middleware::Unary, and the lambda builds the status through one
 * shared helper. The request and response parameters are left unnamed because no method reads the
 * one or fills the other. There is no shared state and no required order of calls between the
 * methods; they differ in their message types and in the method name they report.
 */
#include "pkg/apiserver/bff/placeholders.h"

#include "pkg/apiserver/middleware/unary.h"

namespace tarnix::bff {
namespace {

// Builds the one error that every handler below returns; for "GetBackup" the text reads "method
// GetBackup not implemented". The first literal is wrapped in std::string because two plain C
// strings cannot be joined with +. The argument must be a non-null, null-terminated string, which
// holds here since the callers pass literals. Being in the unnamed namespace, the helper cannot
// clash with a function of the same name in another source file.
grpc::Status NotImplemented(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string("method ") + method + " not implemented");
}

}  // namespace

// Answering with an error instead of OK and an untouched response matters for list calls: an empty
// list with OK would tell the client that there are no schedules.
grpc::Status PlaceholderScheduleHandler::ListSchedules(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ListSchedulesRequest*, ::tarnix::io::api::velero::v1alpha1::ListSchedulesResponse*) {
  // The lambda has to accept a Context because this form of Unary, which starts from a
  // grpc::ServerContext, supplies one; the parameter stays unnamed as the fixed answer does not
  // depend on the caller.
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ListSchedules"); });
}

// The error status also keeps a client from taking the blank Schedule message for a schedule that
// was found.
grpc::Status PlaceholderScheduleHandler::GetSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::GetScheduleRequest*, ::tarnix::io::api::velero::v1alpha1::Schedule*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("GetSchedule"); });
}

// Nothing from the request is stored, so a client that repeats the call gets the same error and
// leaves no duplicate behind.
grpc::Status PlaceholderScheduleHandler::CreateSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::CreateScheduleRequest*, ::tarnix::io::api::velero::v1alpha1::Schedule*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("CreateSchedule"); });
}

grpc::Status PlaceholderScheduleHandler::UpdateSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::UpdateScheduleRequest*, ::tarnix::io::api::velero::v1alpha1::Schedule*) {
  // The reported name is a literal typed by hand and nothing checks it against the enclosing
  // method. When a method is copied or renamed, change the literal too, or clients will see the
  // wrong name in the error text.
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("UpdateSchedule"); });
}

// The response type is Empty, so the status is the sole sign of whether anything was deleted.
// Returning OK here would report a deletion that did not happen.
grpc::Status PlaceholderScheduleHandler::DeleteSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::DeleteScheduleRequest*, ::google::protobuf::Empty*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("DeleteSchedule"); });
}

// Pausing leaves the schedule as it was; the error tells the client that backups it wanted held
// back are not being held back by this call.
grpc::Status PlaceholderScheduleHandler::PauseSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::PauseScheduleRequest*, ::tarnix::io::api::velero::v1alpha1::Schedule*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("PauseSchedule"); });
}

grpc::Status PlaceholderScheduleHandler::ResumeSchedule(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ResumeScheduleRequest*, ::tarnix::io::api::velero::v1alpha1::Schedule*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ResumeSchedule"); });
}

// The backup methods follow the same pattern as the schedule ones, and likewise ignore paging or
// filter fields because the request is not looked at.
grpc::Status PlaceholderBackupHandler::ListBackups(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ListBackupsRequest*, ::tarnix::io::api::velero::v1alpha1::ListBackupsResponse*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ListBackups"); });
}

grpc::Status PlaceholderBackupHandler::GetBackup(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::GetBackupRequest*, ::tarnix::io::api::velero::v1alpha1::Backup*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("GetBackup"); });
}

// No backup is started or recorded, and an invalid request gets the same UNIMPLEMENTED answer as a
// valid one, since no validation takes place in the lambda.
grpc::Status PlaceholderBackupHandler::CreateBackup(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::CreateBackupRequest*, ::tarnix::io::api::velero::v1alpha1::Backup*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("CreateBackup"); });
}

grpc::Status PlaceholderBackupHandler::UpdateBackup(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::UpdateBackupRequest*, ::tarnix::io::api::velero::v1alpha1::Backup*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("UpdateBackup"); });
}

grpc::Status PlaceholderBackupHandler::DeleteBackup(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::DeleteBackupRequest*, ::google::protobuf::Empty*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("DeleteBackup"); });
}

// RestoreHandler::ListRestores is the working counterpart of this method: it queries a service,
// converts the items and adds links, where this one stops at the status.
grpc::Status PlaceholderRestoreHandler::ListRestores(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ListRestoresRequest*, ::tarnix::io::api::velero::v1alpha1::ListRestoresResponse*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ListRestores"); });
}

grpc::Status PlaceholderRestoreHandler::GetRestore(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::GetRestoreRequest*, ::tarnix::io::api::velero::v1alpha1::Restore*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("GetRestore"); });
}

grpc::Status PlaceholderRestoreHandler::CreateRestore(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::CreateRestoreRequest*, ::tarnix::io::api::velero::v1alpha1::Restore*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("CreateRestore"); });
}

// As with the other deletes, the call does not look at the name it was given, so an unknown
// restore and an existing one get the same answer.
grpc::Status PlaceholderRestoreHandler::DeleteRestore(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::DeleteRestoreRequest*, ::google::protobuf::Empty*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("DeleteRestore"); });
}

grpc::Status PlaceholderBackupStorageLocationHandler::ListBackupStorageLocations(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsRequest*, ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsResponse*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ListBackupStorageLocations"); });
}

// Uses a request and response pair of its own rather than the pair of the plain list call, so the
// two signatures cannot be swapped even though their bodies differ by one literal.
grpc::Status PlaceholderBackupStorageLocationHandler::ListBackupStorageLocationsWithIdenticalBackend(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsWithIdenticalBackendRequest*, ::tarnix::io::api::velero::v1alpha1::ListBackupStorageLocationsWithIdenticalBackendResponse*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ListBackupStorageLocationsWithIdenticalBackend"); });
}

grpc::Status PlaceholderBackupStorageLocationHandler::GetBackupStorageLocation(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::GetBackupStorageLocationRequest*, ::tarnix::io::api::velero::v1alpha1::BackupStorageLocation*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("GetBackupStorageLocation"); });
}

grpc::Status PlaceholderBackupStorageLocationHandler::CreateBackupStorageLocation(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::CreateBackupStorageLocationRequest*, ::tarnix::io::api::velero::v1alpha1::BackupStorageLocation*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("CreateBackupStorageLocation"); });
}

// The stored location is not touched, and the response stays unfilled rather than echoing the
// requested values back as if they had been applied.
grpc::Status PlaceholderBackupStorageLocationHandler::UpdateBackupStorageLocation(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::UpdateBackupStorageLocationRequest*, ::tarnix::io::api::velero::v1alpha1::BackupStorageLocation*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("UpdateBackupStorageLocation"); });
}

grpc::Status PlaceholderBackupStorageLocationHandler::DeleteBackupStorageLocation(grpc::ServerContext* sc, const ::tarnix::io::api::velero::v1alpha1::DeleteBackupStorageLocationRequest*, ::google::protobuf::Empty*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("DeleteBackupStorageLocation"); });
}

// The messages of this handler come from three packages, core, tarnixcluster and storage, whereas
// the handlers above take theirs from velero plus the protobuf Empty type. Check the package as
// well as the message name when changing a signature here.
grpc::Status PlaceholderKubernetesHandler::ListNamespacesSummary(grpc::ServerContext* sc, const ::tarnix::io::api::core::v1alpha1::ListNamespacesSummaryRequest*, ::tarnix::io::api::core::v1alpha1::ListNamespacesSummaryResponse*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ListNamespacesSummary"); });
}

grpc::Status PlaceholderKubernetesHandler::ListTarnixClusters(grpc::ServerContext* sc, const ::tarnix::io::api::tarnixcluster::v1alpha1::ListTarnixClustersRequest*, ::tarnix::io::api::tarnixcluster::v1alpha1::ListTarnixClustersResponse*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ListTarnixClusters"); });
}

grpc::Status PlaceholderKubernetesHandler::ListVolumeSnapshotClasses(grpc::ServerContext* sc, const ::tarnix::io::api::storage::v1alpha1::ListVolumeSnapshotClassesRequest*, ::tarnix::io::api::storage::v1alpha1::ListVolumeSnapshotClassesResponse*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ListVolumeSnapshotClasses"); });
}

// Although the name suggests a switch, no snapshot class changes state; the caller learns this
// from the status alone.
grpc::Status PlaceholderKubernetesHandler::EnableVolumeSnapshotClass(grpc::ServerContext* sc, const ::tarnix::io::api::storage::v1alpha1::EnableVolumeSnapshotClassRequest*, ::tarnix::io::api::storage::v1alpha1::VolumeSnapshotClass*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("EnableVolumeSnapshotClass"); });
}

grpc::Status PlaceholderKubernetesHandler::ListAllUserRoleSummary(grpc::ServerContext* sc, const ::tarnix::io::api::tarnixcluster::v1alpha1::ListAllUserRoleSummaryRequest*, ::tarnix::io::api::tarnixcluster::v1alpha1::ListAllUserRoleSummaryResponse*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ListAllUserRoleSummary"); });
}

grpc::Status PlaceholderKubernetesHandler::ListClusterPreferredResources(grpc::ServerContext* sc, const ::tarnix::io::api::tarnixcluster::v1alpha1::ListClusterPreferredResourcesRequest*, ::tarnix::io::api::tarnixcluster::v1alpha1::ListClusterPreferredResourcesResponse*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("ListClusterPreferredResources"); });
}

// The last method answers through a CreateResourceResponse, not through the created object itself,
// and leaves that message unfilled.
grpc::Status PlaceholderKubernetesHandler::CreateResource(grpc::ServerContext* sc, const ::tarnix::io::api::tarnixcluster::v1alpha1::CreateResourceRequest*, ::tarnix::io::api::tarnixcluster::v1alpha1::CreateResourceResponse*) {
  return middleware::Unary(sc, [&](const contextutil::Context&) { return NotImplemented("CreateResource"); });
}

}  // namespace tarnix::bff
