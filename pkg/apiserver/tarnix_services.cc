/*
 * Fills a method table with the handler methods of five services. Each per-service function builds
 * the full service name, binds the handler's methods by name and passes the list to table.Add,
 * whose status it returns. AddTarnixServices runs these functions in turn and stops at the first
 * error. Handlers and the share are passed on as raw pointers, so their owners must keep them
 * alive.
 */
#include "pkg/apiserver/tarnix_services.h"

#include <string>

namespace tarnix::apiserver {
namespace {

// The package constant ends in a dot, so "Backup" becomes "tarnix.io.api.v1alpha1.Backup".
std::string FullName(const char* service) { return std::string(kTarnixPackage) + service; }

}  // namespace

// One Method token gives both the name string and the member pointer, so the two cannot drift
// apart; a handler method must therefore be spelled like the service method it serves. The macro
// also reads handler and share from the function around it, so those parameter names must stay.
#define TARNIX_BIND(Class, Method) Bind(#Method, handler, &bff::Class::Method, share)

grpc::Status AddScheduleService(bff::ScheduleHandler* handler, MethodTable::Builder& table,
                                engine::ClusterShare* share) {
  // The PauseSchedule entry, for example, expands to Bind("PauseSchedule", handler,
  // &bff::ScheduleHandler::PauseSchedule, share).
  return table.Add(FullName("Schedule"),
                   {TARNIX_BIND(ScheduleHandler, ListSchedules), TARNIX_BIND(ScheduleHandler, GetSchedule),
                    TARNIX_BIND(ScheduleHandler, CreateSchedule), TARNIX_BIND(ScheduleHandler, UpdateSchedule),
                    TARNIX_BIND(ScheduleHandler, DeleteSchedule), TARNIX_BIND(ScheduleHandler, PauseSchedule),
                    TARNIX_BIND(ScheduleHandler, ResumeSchedule)});
}

grpc::Status AddBackupService(bff::BackupHandler* handler, MethodTable::Builder& table, engine::ClusterShare* share) {
  return table.Add(FullName("Backup"),
                   {TARNIX_BIND(BackupHandler, ListBackups), TARNIX_BIND(BackupHandler, GetBackup),
                    TARNIX_BIND(BackupHandler, CreateBackup), TARNIX_BIND(BackupHandler, UpdateBackup),
                    TARNIX_BIND(BackupHandler, DeleteBackup)});
}

grpc::Status AddRestoreService(bff::RestoreHandler* handler, MethodTable::Builder& table, engine::ClusterShare* share) {
  // Restores have no update entry, unlike schedules and backups.
  return table.Add(FullName("Restore"),
                   {TARNIX_BIND(RestoreHandler, ListRestores), TARNIX_BIND(RestoreHandler, GetRestore),
                    TARNIX_BIND(RestoreHandler, CreateRestore), TARNIX_BIND(RestoreHandler, DeleteRestore)});
}

grpc::Status AddBackupStorageLocationService(bff::BackupStorageLocationHandler* handler, MethodTable::Builder& table,
                                             engine::ClusterShare* share) {
  return table.Add(FullName("BackupStorageLocation"),
                   {TARNIX_BIND(BackupStorageLocationHandler, ListBackupStorageLocations),
                    TARNIX_BIND(BackupStorageLocationHandler, ListBackupStorageLocationsWithIdenticalBackend),
                    TARNIX_BIND(BackupStorageLocationHandler, GetBackupStorageLocation),
                    TARNIX_BIND(BackupStorageLocationHandler, CreateBackupStorageLocation),
                    TARNIX_BIND(BackupStorageLocationHandler, UpdateBackupStorageLocation),
                    TARNIX_BIND(BackupStorageLocationHandler, DeleteBackupStorageLocation)});
}

grpc::Status AddKubernetesService(bff::KubernetesHandler* handler, MethodTable::Builder& table,
                                  engine::ClusterShare* share) {
  return table.Add(
      FullName("Kubernetes"),
      {TARNIX_BIND(KubernetesHandler, ListNamespacesSummary), TARNIX_BIND(KubernetesHandler, ListTarnixClusters),
       TARNIX_BIND(KubernetesHandler, ListVolumeSnapshotClasses),
       TARNIX_BIND(KubernetesHandler, EnableVolumeSnapshotClass),
       TARNIX_BIND(KubernetesHandler, ListAllUserRoleSummary),
       TARNIX_BIND(KubernetesHandler, ListClusterPreferredResources), TARNIX_BIND(KubernetesHandler, CreateResource)});
}

#undef TARNIX_BIND

grpc::Status AddTarnixServices(const TarnixHandlers& handlers, MethodTable::Builder& table,
                               engine::ClusterShare* share) {
  // get() only lends the handler; the unique_ptr keeps it. The calls follow the order of
  // kTarnixServices.
  TARNIX_RETURN_IF_ERROR(AddScheduleService(handlers.schedule.get(), table, share));
  TARNIX_RETURN_IF_ERROR(AddBackupService(handlers.backup.get(), table, share));
  TARNIX_RETURN_IF_ERROR(AddRestoreService(handlers.restore.get(), table, share));
  TARNIX_RETURN_IF_ERROR(AddBackupStorageLocationService(handlers.backupStorageLocation.get(), table, share));
  // Reached only when the four calls above succeeded, so OK from here means that all five did.
  return AddKubernetesService(handlers.kubernetes.get(), table, share);
}

}  // namespace tarnix::apiserver
