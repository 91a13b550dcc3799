// ResourceStore: the in-memory member clusters that the vorlan and ingress stand-ins share: the
// clusters themselves and every object in them (custom resources, namespaces, deployments, daemon
// sets, secrets...), as JSON in the Kubernetes API form.
//
// Thread safety: every operation locks `mu_`; results are copies.
#pragma once

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pkg/util/statusor.h"

namespace tarnix::testsupport {

// A resource type the clusters serve (also listed in the ingress's API discovery).
struct ResourceType {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;  // plural, e.g. "backups"
  std::string kind;      // e.g. "Backup"
  bool namespaced = true;
};

struct FakeCluster {
  std::string name;
  bool running = true;  // condition "Running" "True"
  std::map<std::string, std::string> labels;
};

class ResourceStore {
 public:
  // Registers the default types: namespaces, secrets, configmaps (core v1); deployments, daemonsets
  // (apps/v1); backups, restores, schedules, backupstoragelocations, deletebackuprequests
  // (velero.io/v1); volumesnapshotclasses (snapshot.storage.k8s.io/v1, cluster-wide).
  ResourceStore();

  void RegisterType(const ResourceType& type);
  std::vector<ResourceType> Types() const;
  // The type of a group/version/resource, or of apiVersion + kind.
  std::optional<ResourceType> FindType(const std::string& group, const std::string& version,
                                       const std::string& resource) const;
  std::optional<ResourceType> FindTypeByKind(const std::string& apiVersion, const std::string& kind) const;

  // Adds (or replaces the state of) a cluster.
  void AddCluster(const FakeCluster& cluster);
  void AddCluster(const std::string& name, bool running = true) { AddCluster(FakeCluster{name, running, {}}); }
  std::vector<FakeCluster> Clusters() const;  // sorted by name
  bool HasCluster(const std::string& name) const;

  // Creates an object. `object` must hold metadata.name or metadata.generateName (a random suffix of
  // five characters is added); `ns` overrides metadata.namespace for namespaced types and is cleared
  // for cluster-wide ones. Sets apiVersion, kind, uid, resourceVersion and creationTimestamp (now,
  // RFC 3339; an existing creationTimestamp is kept). Errors: code 5 for an unknown cluster, code 6
  // when the object exists, code 3 for a missing name.
  StatusOr<nlohmann::json> Create(const std::string& cluster, const ResourceType& type, const std::string& ns,
                                  nlohmann::json object);
  // Replaces an existing object (code 5 when absent; code 10 when the object carries a
  // resourceVersion that is not the stored one). Bumps resourceVersion.
  StatusOr<nlohmann::json> Update(const std::string& cluster, const ResourceType& type, const std::string& ns,
                                  nlohmann::json object);
  // Applies a JSON patch (RFC 6902, json_patch true) or a merge patch (RFC 7386) to an object.
  StatusOr<nlohmann::json> Patch(const std::string& cluster, const ResourceType& type, const std::string& ns,
                                 const std::string& name, const nlohmann::json& patch, bool json_patch);
  StatusOr<nlohmann::json> Get(const std::string& cluster, const ResourceType& type, const std::string& ns,
                               const std::string& name) const;
  grpc::Status Delete(const std::string& cluster, const ResourceType& type, const std::string& ns,
                      const std::string& name);
  // Every object of the type in the cluster (all namespaces when ns is empty), sorted by namespace and
  // name. An unknown cluster gives code 5.
  StatusOr<std::vector<nlohmann::json>> List(const std::string& cluster, const ResourceType& type,
                                             const std::string& ns) const;

  // Convenience: creates or replaces an object from its own apiVersion, kind and metadata.
  grpc::Status Put(const std::string& cluster, nlohmann::json object);

  // The not-found text of the Kubernetes API: `<resource>[.<group>] "<name>" not found`.
  static std::string NotFoundText(const ResourceType& type, const std::string& name);

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string>;  // cluster, gvr, ns, name
  static std::string GVR(const ResourceType& type);

  mutable std::mutex mu_;
  std::vector<ResourceType> types_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, FakeCluster> clusters_ ABSL_GUARDED_BY(mu_);
  std::map<Key, nlohmann::json> objects_ ABSL_GUARDED_BY(mu_);
  uint64_t next_version_ ABSL_GUARDED_BY(mu_) = 1;
};

// Sorts, filters and pages a list as the vorlan service and the search API do (shared helpers).
// Fuzzy name: substring of metadata.name. Field selector: "metadata.name", "metadata.namespace",
// "status.phase", any dotted path, with "=", "==", "!=". Fails with code 3 on a bad selector.
StatusOr<std::vector<nlohmann::json>> FilterObjects(std::vector<nlohmann::json> items,
                                                    const std::string& label_selector,
                                                    const std::string& field_selector,
                                                    const std::vector<std::string>& fuzzy_names);
// Sorts by "name"/"field_name"/"created_at"/"creationTimestamp"/"namespace"/"state" (stable; ties by
// name). Unknown fields sort by name.
void SortObjects(std::vector<nlohmann::json>& items, const std::string& field, bool desc);

}  // namespace tarnix::testsupport
