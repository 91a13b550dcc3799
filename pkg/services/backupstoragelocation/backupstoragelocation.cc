/*
 * Forwards create, get, list, update and delete of storage locations to one resource family bound
 * at construction, and adds a query across clusters. That query runs in a fixed order: the cluster
 * name is checked, a one-item list with the caller's authorization must succeed, and only then are
 * the locations of all clusters read through the manager's client. A selection step without I/O
 * then picks a base location and compares each location with it, the base included.
 */
#include "pkg/services/backupstoragelocation/backupstoragelocation.h"

#include <set>

#include "pkg/util/helper/convert.h"
#include "pkg/velero/names.h"

namespace tarnix::services::backupstoragelocation {

namespace {

// Phases are compared as exact text, so an empty phase, as on a location with no status yet, does
// not count as available.
constexpr char kAvailable[] = "Available";
constexpr char kS3URLKey[] = "s3Url";

// Returns a pointer so that a missing annotation (null) stays distinct from an empty one. The
// pointer refers into `location` and is valid only while that object lives unchanged.
const std::string* ClusterNameOf(const velero::BackupStorageLocation& location) {
  auto it = location.metadata.annotations.find(velero::kClusterNameAnnotation);
  return it == location.metadata.annotations.end() ? nullptr : &it->second;
}

}  // namespace

// The initialisers depend on member order: `client_` is declared before `locations_`, so it
// already holds the moved pointer when `locations_` dereferences it. `manager` is kept as a
// reference and must outlive this object.
Services::Services(engine::InstanceManagerInterface& manager, std::shared_ptr<const engine::VorlanClient> client)
    : backupStorageLocationManager_(manager),
      client_(std::move(client)),
      locations_(*client_->Apiextensions, customresource::kBackupStorageLocations, client_->timeouts.vorlan.total) {}

std::shared_ptr<Services> New(engine::InstanceManagerInterface& manager,
                              std::shared_ptr<const engine::VorlanClient> client) {
  return std::make_shared<Services>(manager, std::move(client));
}

StatusOr<velero::BackupStorageLocation> Services::CreateBackupStorageLocation(const contextutil::Context& ctx,
                                                                              const std::string& cluster,
                                                                              velero::BackupStorageLocation location) {
  return locations_.Create(ctx, cluster, std::move(location));
}

grpc::Status Services::DeleteBackupStorageLocation(const contextutil::Context& ctx, const std::string& cluster,
                                                   const std::string& name) {
  return locations_.Delete(ctx, cluster, name);
}

StatusOr<velero::BackupStorageLocation> Services::GetBackupStorageLocation(const contextutil::Context& ctx,
                                                                           const std::string& cluster,
                                                                           const std::string& name) {
  return locations_.Get<velero::BackupStorageLocation>(ctx, cluster, name);
}

StatusOr<velero::BackupStorageLocationList> Services::ListBackupStorageLocations(const contextutil::Context& ctx,
                                                                                 const std::string& cluster,
                                                                                 query::QueryPage* page) {
  return locations_.List<velero::BackupStorageLocationList>(ctx, cluster, page);
}

StatusOr<velero::BackupStorageLocation> Services::UpdateBackupStorageLocation(const contextutil::Context& ctx,
                                                                              const std::string& cluster,
                                                                              velero::BackupStorageLocation location) {
  // The rule decides which JSON fields the request may replace; fields it does not list keep their
  // stored value.
  return locations_.Update(ctx, cluster, std::move(location), *customresource::BackupStorageLocationRule());
}

StatusOr<std::vector<std::string>> Services::ListBackupStorageLocationsWithIdenticalBackend(
    const contextutil::Context& ctx, const std::string& cluster) {
  // A reserved or dot name is refused before any call.
  TARNIX_RETURN_IF_ERROR(engine::CheckClusterName(cluster));

  // The all-clusters view below is read without credentials: vorlan first judges, with the caller's
  // authorization, whether the caller may list this cluster's storage locations.
  query::QueryPage probe = query::NewPage({query::CommonPageOpts(1, 1, "", "")});
  // Only the status matters here and the returned page is dropped. This must stay ahead of
  // GetAllClustersClient, because nothing later in the method checks the caller's rights.
  TARNIX_RETURN_IF_ERROR(locations_.ListResponse(ctx, cluster, &probe).status());

  TARNIX_ASSIGN_OR_RETURN(auto all, backupStorageLocationManager_.GetAllClustersClient(ctx));
  velero::BackupStorageLocationList locations;
  TARNIX_ASSIGN_OR_RETURN(
      auto rest, all->Resource(locations_.gvr())
                     .Namespace(velero::kNamespace)
                     .ListEach(ctx, kube::ListOptions{},
                               [&locations](nlohmann::json& item, std::size_t index, const nlohmann::json& list) {
                                 // Each item is converted directly into a freshly appended
                                 // element, so `locations` fills up while the list is being read
                                 // and is used only after ListEach has returned.
                                 return util::helper::ConvertListItem(item, index, list, &locations.items.emplace_back());
                               }));
  // The items went to the callback, so this checks what is left of the list document; a failure
  // ends the call before any selection is made.
  TARNIX_RETURN_IF_ERROR(util::helper::ConvertListRest<velero::BackupStorageLocationList>(rest));

  return IdenticalBackendClusters(locations, cluster);
}

// Works in two passes, because the base may stand anywhere in the list and must be known before
// the first comparison.
std::vector<std::string> IdenticalBackendClusters(const velero::BackupStorageLocationList& locations,
                                                  const std::string& cluster) {
  const velero::BackupStorageLocation* base = nullptr;
  for (const auto& location : locations.items) {
    const std::string* name = ClusterNameOf(location);
    // The phase is not considered when choosing the base. If the first default location of
    // `cluster` is unavailable, it is still the base and the result is empty, even if a later
    // default one is available.
    if (name != nullptr && *name == cluster && location.spec.default_) {
      base = &location;
      break;
    }
  }
  if (base == nullptr) return {};

  // The set removes duplicates and sorts: matches found in the order c2, c1, c2 come back as c1,
  // c2.
  std::set<std::string> clusters;
  for (const auto& location : locations.items) {
    const std::string* name = ClusterNameOf(location);
    // A location that does not say which cluster it lives in names no cluster.
    if (name == nullptr || name->empty()) continue;
    if (isAvailableSameBackend(*base, location)) clusters.insert(*name);
  }
  return std::vector<std::string>(clusters.begin(), clusters.end());
}

// Not symmetric: only the candidate's default flag is tested, since IdenticalBackendClusters
// already picks a default location as base.
bool isAvailableSameBackend(const velero::BackupStorageLocation& base, const velero::BackupStorageLocation& candidate) {
  if (base.status.phase != kAvailable) return false;
  if (candidate.status.phase != kAvailable) return false;
  if (!candidate.spec.default_) return false;
  // Must come before the bucket comparison, which dereferences both optionals.
  if (!base.spec.objectStorage.has_value() || !candidate.spec.objectStorage.has_value()) return false;
  if (candidate.spec.objectStorage->bucket != base.spec.objectStorage->bucket) return false;
  auto candidate_url = candidate.spec.config.find(kS3URLKey);
  if (candidate_url == candidate.spec.config.end()) return false;
  auto base_url = base.spec.config.find(kS3URLKey);
  // A URL missing on both sides is no match, so two locations that merely share a bucket name are
  // not reported as one backend.
  return base_url != base.spec.config.end() && base_url->second == candidate_url->second;
}

}  // namespace tarnix::services::backupstoragelocation
