// The resource table of a Velero resource service: a short key ("backup", "schedule", ...) to the
// group, version and resource of a custom resource, built once at start-up and read-only afterwards.
#pragma once

#include <map>
#include <string>

#include "pkg/kube/client.h"
#include "pkg/util/statusor.h"

namespace tarnix::services {

using ResourceTable = std::map<std::string, kube::GroupVersionResource>;

// The entry of `key`; code 2 "resource <key> is not in the resource table" when it is missing (a
// wiring fault, never caused by a request).
StatusOr<kube::GroupVersionResource> LookupResource(const ResourceTable& table, const std::string& key);

// "group/version", or the version alone for an empty group.
std::string APIVersionOf(const kube::GroupVersionResource& gvr);

}  // namespace tarnix::services
