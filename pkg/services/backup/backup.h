// The backup service: reads and writes Velero Backups in namespace "velero" of a member cluster, one
// call of the vorlan Apiextensions service each (the object travels as its JSON text), and deletes a
// backup by creating a Velero DeleteBackupRequest.
//
// Layers: called by the request handlers; calls the list query encoding (pkg/services/query) and the vorlan
// client (pkg/engine) only.
//
// Errors: a vorlan status comes back unchanged; a response that does not decode gives code 2 with
// the decoder's text; a list query that cannot be encoded (an invalid label value, e.g. a schedule
// name that is not a valid Kubernetes label value) gives code 3 before any vorlan call.
//
// Thread safety: Services is immutable after New; every operation may run on many threads at once.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/support/status.h>

#include "pkg/engine/vorlan_client.h"
#include "pkg/services/customresource/family.h"
#include "pkg/services/customresource/valid_name.h"
#include "pkg/services/query/query.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/statusor.h"
#include "pkg/velero/types.h"

namespace tarnix::services::backup {

// The label-value form of a name (the package offers it to its callers).
using customresource::GetValidName;

class Service {
 public:
  virtual ~Service() = default;

  // Creates the backup (kind, apiVersion and namespace "velero" are set here; metadata.generateName
  // is honoured by vorlan) and gives it as stored.
  virtual StatusOr<velero::Backup> CreateBackup(const contextutil::Context& ctx, const std::string& cluster,
                                                velero::Backup backup) = 0;
  // Reads the backup (GetBackup) and creates a DeleteBackupRequest for it; Velero then deletes the
  // backup and its data. Succeeds once the request was created, even when vorlan's echo of it does
  // not decode (that is logged), so that a caller never requests a deletion twice.
  virtual grpc::Status DeleteBackup(const contextutil::Context& ctx, const std::string& cluster,
                                    const std::string& name) = 0;
  // The stored backup; its annotation "shadow.fleetscope.io/cluster-name" is set to `cluster` when
  // missing.
  virtual StatusOr<velero::Backup> GetBackup(const contextutil::Context& ctx, const std::string& cluster,
                                             const std::string& name) = 0;
  // One page of the backups (page may be null: no paging, no totals); items that do not decode are
  // skipped; the page's Total and Pages take vorlan's pagination.
  virtual StatusOr<velero::BackupList> ListBackups(const contextutil::Context& ctx, const std::string& cluster,
                                                   query::QueryPage* page) = 0;
  // Replaces the fields the tarnix API carries of the backup named by backup.metadata.name: the
  // stored object is read and written back with those fields taken from `backup`, so what the API
  // cannot carry (status, spec.csiSnapshotTimeout, owner reference uids, unknown fields) survives.
  // An empty metadata.resourceVersion takes the stored one. Gives the backup as stored.
  virtual StatusOr<velero::Backup> UpdateBackup(const contextutil::Context& ctx, const std::string& cluster,
                                                velero::Backup backup) = 0;
};

class Services : public Service {
 public:
  explicit Services(std::shared_ptr<const engine::VorlanClient> client);

  StatusOr<velero::Backup> CreateBackup(const contextutil::Context& ctx, const std::string& cluster,
                                        velero::Backup backup) override;
  grpc::Status DeleteBackup(const contextutil::Context& ctx, const std::string& cluster,
                            const std::string& name) override;
  StatusOr<velero::Backup> GetBackup(const contextutil::Context& ctx, const std::string& cluster,
                                     const std::string& name) override;
  StatusOr<velero::BackupList> ListBackups(const contextutil::Context& ctx, const std::string& cluster,
                                           query::QueryPage* page) override;
  StatusOr<velero::Backup> UpdateBackup(const contextutil::Context& ctx, const std::string& cluster,
                                        velero::Backup backup) override;

 private:
  std::shared_ptr<const engine::VorlanClient> client_;
  const customresource::Family backups_;                 // velero.io/v1 backups
  const customresource::Family delete_backup_requests_;  // velero.io/v1 deletebackuprequests
};

// A backup service over the shared vorlan bundle.
std::shared_ptr<Services> New(std::shared_ptr<const engine::VorlanClient> client);

}  // namespace tarnix::services::backup
