/*
 * Copies snapshot classes and API resource lists field by field into the API's messages, with no
 * validation and no failure path.
 */
#include "pkg/apiserver/bff/convert/convert_internal.h"

namespace tarnix::bff {

using namespace internal;  // NOLINT: the building blocks of this folder

tarnixstorage::VolumeSnapshotClass convertVSCToTarnixVSC(const velero::VolumeSnapshotClass& from) {
  tarnixstorage::VolumeSnapshotClass to;
  to.set_driver(from.driver);
  FromStringMap(from.parameters, to.mutable_parameters());
  to.set_deletion_policy(from.deletionPolicy);
  ObjectMetaToTarnix(from.metadata, to.mutable_metadata());
  return to;
}

tarnixcluster::APIResourceList convertResourceListTarnixResourceList(const vorlanclusters::APIResourceList& from) {
  tarnixcluster::APIResourceList to;
  to.set_groupversion(from.groupversion());
  // Order and count are kept: a resource with no fields set still yields an entry, so positions in
  // both lists match.
  for (const auto& resource : from.resources()) {
    auto* out = to.add_resources();
    out->set_name(resource.name());
    out->set_namespaced(resource.namespaced());
    out->set_group(resource.group());
    out->set_version(resource.version());
    out->set_kind(resource.kind());
  }
  return to;
}

}  // namespace tarnix::bff
