/*
 * Resolves a resource key by exact lookup, turning a miss into an error rather than an empty
 * entry, and joins group and version into apiVersion text.
 */
#include "pkg/services/backup/customresource/resource_table.h"

namespace tarnix::services {

StatusOr<kube::GroupVersionResource> LookupResource(const ResourceTable& table, const std::string& key) {
  auto it = table.find(key);
  if (it == table.end()) return UnknownError("resource " + key + " is not in the resource table");
  return it->second;
}

std::string APIVersionOf(const kube::GroupVersionResource& gvr) {
  return gvr.group.empty() ? gvr.version : gvr.group + "/" + gvr.version;
}

}  // namespace tarnix::services
