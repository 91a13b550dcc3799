// The five tarnix services this process serves: their handlers, and which handler method serves
// each method of each service.
//
// A service whose descriptor gains a method fails start-up (code 13 naming the method) until the
// method is listed in AddTarnixServices.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>

#include "pkg/apiserver/bff/backup_handler.h"
#include "pkg/apiserver/bff/backupstoragelocation_handler.h"
#include "pkg/apiserver/bff/kubernetes_handler.h"
#include "pkg/apiserver/bff/restore_handler.h"
#include "pkg/apiserver/bff/schedule_handler.h"
#include "pkg/apiserver/method_table.h"

namespace tarnix::apiserver {

inline constexpr char kTarnixPackage[] = "tarnix.io.api.v1alpha1.";
// The services, in the order they are registered.
inline constexpr const char* kTarnixServices[] = {"Schedule", "Backup", "Restore", "BackupStorageLocation",
                                                  "Kubernetes"};

// The handlers; they must outlive the tables they are added to.
struct TarnixHandlers {
  std::unique_ptr<bff::ScheduleHandler> schedule;
  std::unique_ptr<bff::BackupHandler> backup;
  std::unique_ptr<bff::RestoreHandler> restore;
  std::unique_ptr<bff::BackupStorageLocationHandler> backupStorageLocation;
  std::unique_ptr<bff::KubernetesHandler> kubernetes;
};

// Adds every method of the five services to table, called on handlers' methods. The first error
// (see MethodTable::Builder::Add) ends it. A method whose request names a cluster holds a slot of
// `share` while it runs (see Bind; null: none), which must outlive the table.
grpc::Status AddTarnixServices(const TarnixHandlers& handlers, MethodTable::Builder& table,
                               engine::ClusterShare* share = nullptr);

// The same for one service and its handler (which must outlive the table).
grpc::Status AddScheduleService(bff::ScheduleHandler* handler, MethodTable::Builder& table,
                                engine::ClusterShare* share = nullptr);
grpc::Status AddBackupService(bff::BackupHandler* handler, MethodTable::Builder& table,
                              engine::ClusterShare* share = nullptr);
grpc::Status AddRestoreService(bff::RestoreHandler* handler, MethodTable::Builder& table,
                               engine::ClusterShare* share = nullptr);
grpc::Status AddBackupStorageLocationService(bff::BackupStorageLocationHandler* handler, MethodTable::Builder& table,
                                             engine::ClusterShare* share = nullptr);
grpc::Status AddKubernetesService(bff::KubernetesHandler* handler, MethodTable::Builder& table,
                                  engine::ClusterShare* share = nullptr);

}  // namespace tarnix::apiserver
