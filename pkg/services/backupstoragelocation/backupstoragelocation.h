// The storage-location service: reads and writes Velero BackupStorageLocations in namespace
// "velero" of a member cluster, one call of the vorlan Apiextensions service each (the object
// travels as its JSON text), and finds the member clusters whose default storage location uses the
// same object-storage backend as a given cluster's.
//
// Layers: called by the request handlers; calls the list query encoding (pkg/services/query), the vorlan
// client and the client cache of the vorlan ingress (pkg/engine) only.
//
// Errors: a vorlan status comes back unchanged; a response that does not decode gives code 2 with
// the decoder's text; a list query that cannot be encoded gives code 3 before any vorlan call.
//
// Thread safety: Services is immutable after New; every operation may run on many threads at once
// (the client cache locks itself).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/services/customresource/family.h"
#include "pkg/services/query/query.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/statusor.h"
#include "pkg/velero/types.h"

namespace tarnix::services::backupstoragelocation {

class Service {
 public:
  virtual ~Service() = default;

  // Creates the location (kind, apiVersion and namespace "velero" set here; generateName honoured).
  virtual StatusOr<velero::BackupStorageLocation> CreateBackupStorageLocation(
      const contextutil::Context& ctx, const std::string& cluster, velero::BackupStorageLocation location) = 0;
  virtual grpc::Status DeleteBackupStorageLocation(const contextutil::Context& ctx, const std::string& cluster,
                                                   const std::string& name) = 0;
  // The stored location; the cluster-name annotation is set to `cluster` when missing.
  virtual StatusOr<velero::BackupStorageLocation> GetBackupStorageLocation(const contextutil::Context& ctx,
                                                                           const std::string& cluster,
                                                                           const std::string& name) = 0;
  // One page (page may be null); undecodable items are skipped; totals from vorlan's pagination.
  virtual StatusOr<velero::BackupStorageLocationList> ListBackupStorageLocations(const contextutil::Context& ctx,
                                                                                 const std::string& cluster,
                                                                                 query::QueryPage* page) = 0;
  // The names of the clusters (each once, in no set order, `cluster` itself included when it
  // qualifies) whose default location is "Available" and writes to the same bucket and "s3Url" as
  // the default location of `cluster`; empty when `cluster` has no such base location.
  //
  // The all-clusters list goes through the vorlan ingress, which carries no credentials, so vorlan
  // first confirms with the caller's authorization that the caller may list the storage locations
  // of `cluster` (a one-item ListCustomResources); its refusal is returned unchanged. Locations
  // without the cluster-name annotation contribute nothing.
  virtual StatusOr<std::vector<std::string>> ListBackupStorageLocationsWithIdenticalBackend(
      const contextutil::Context& ctx, const std::string& cluster) = 0;
  // Replaces the fields the tarnix API carries of the location named by location.metadata.name
  // (read-modify-write: the status, spec.objectStorage.caCert, owner reference uids, a sync period
  // or validation frequency the request does not set, and unknown fields survive). An empty
  // resourceVersion takes the stored one.
  virtual StatusOr<velero::BackupStorageLocation> UpdateBackupStorageLocation(
      const contextutil::Context& ctx, const std::string& cluster, velero::BackupStorageLocation location) = 0;
};

class Services : public Service {
 public:
  Services(engine::InstanceManagerInterface& manager, std::shared_ptr<const engine::VorlanClient> client);

  StatusOr<velero::BackupStorageLocation> CreateBackupStorageLocation(const contextutil::Context& ctx,
                                                                      const std::string& cluster,
                                                                      velero::BackupStorageLocation location) override;
  grpc::Status DeleteBackupStorageLocation(const contextutil::Context& ctx, const std::string& cluster,
                                           const std::string& name) override;
  StatusOr<velero::BackupStorageLocation> GetBackupStorageLocation(const contextutil::Context& ctx,
                                                                   const std::string& cluster,
                                                                   const std::string& name) override;
  StatusOr<velero::BackupStorageLocationList> ListBackupStorageLocations(const contextutil::Context& ctx,
                                                                         const std::string& cluster,
                                                                         query::QueryPage* page) override;
  StatusOr<std::vector<std::string>> ListBackupStorageLocationsWithIdenticalBackend(
      const contextutil::Context& ctx, const std::string& cluster) override;
  StatusOr<velero::BackupStorageLocation> UpdateBackupStorageLocation(const contextutil::Context& ctx,
                                                                      const std::string& cluster,
                                                                      velero::BackupStorageLocation location) override;

 private:
  engine::InstanceManagerInterface& backupStorageLocationManager_;
  std::shared_ptr<const engine::VorlanClient> client_;
  const customresource::Family locations_;
};

// True when `base` and `candidate` are both "Available", `candidate` is a default location, both
// have object storage with the same bucket, and both have the same config "s3Url" (compared
// exactly; provider and prefix are not compared).
bool isAvailableSameBackend(const velero::BackupStorageLocation& base, const velero::BackupStorageLocation& candidate);

// The selection step of ListBackupStorageLocationsWithIdenticalBackend over the locations of all
// clusters: the base is the first default location annotated with `cluster`; the result holds the
// cluster annotation of every location that passes isAvailableSameBackend with it, each once, sorted.
// Locations without (or with an empty) cluster annotation contribute nothing.
std::vector<std::string> IdenticalBackendClusters(const velero::BackupStorageLocationList& locations,
                                                  const std::string& cluster);

std::shared_ptr<Services> New(engine::InstanceManagerInterface& manager,
                              std::shared_ptr<const engine::VorlanClient> client);

}  // namespace tarnix::services::backupstoragelocation
