// Test and benchmark helper: a Velero Backup as a member cluster's API server returns it, about
// 2.3 KB of compact JSON: metadata with labels, annotations and managed fields, a spec with hooks
// and selectors, a completed status.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tarnix::testsupport::velero {

// Parses one fixed document and then replaces three values in it: the name, the storage-location
// label and spec.storageLocation. The location goes to both of its places so that label and spec
// agree. The rest, such as the uid, the schedule label and the times, is the same for each call,
// so two backups made here differ in name and location alone. For example, RealisticBackup("b1",
// "offsite") is named "b1" and has "offsite" as its label and in its spec, and leaving out the
// location gives "default" in both.
inline nlohmann::json RealisticBackup(const std::string& name, const std::string& location = "default") {
  // In the patch paths below, "~1" stands for a slash inside a key, so
  // "velero.io~1storage-location" names one label and not two nested levels. A "replace" needs its
  // target to exist: taking one of the three fields out of the text makes patch throw. Line breaks
  // in the text do not matter, as dumping the parsed value writes compact JSON.
  return nlohmann::json::parse(R"({
  "apiVersion": "velero.io/v1", "kind": "Backup",
  "metadata": {
    "annotations": {"shadow.fleetscope.io/cluster-name": "member-1", "velero.io/source-cluster-k8s-version": "v1.27.3",
                    "velero.io/source-cluster-k8s-major-version": "1", "velero.io/source-cluster-k8s-minor-version": "27"},
    "creationTimestamp": "2024-05-01T01:00:03Z", "generation": 5,
    "labels": {"velero.io/schedule-name": "nightly", "velero.io/storage-location": "default"},
    "managedFields": [
      {"apiVersion": "velero.io/v1", "fieldsType": "FieldsV1", "fieldsV1": {"f:metadata": {"f:labels": {".": {},
        "f:velero.io/schedule-name": {}}}, "f:spec": {".": {}, "f:csiSnapshotTimeout": {}, "f:hooks": {},
        "f:includedNamespaces": {}, "f:ttl": {}}}, "manager": "velero-server", "operation": "Update",
        "time": "2024-05-01T01:00:03Z"},
      {"apiVersion": "velero.io/v1", "fieldsType": "FieldsV1", "fieldsV1": {"f:status": {".": {},
        "f:completionTimestamp": {}, "f:expiration": {}, "f:formatVersion": {}, "f:phase": {}, "f:progress": {}}},
        "manager": "velero-server", "operation": "Update", "subresource": "status", "time": "2024-05-01T01:02:10Z"}],
    "name": "nightly-20240501010003", "namespace": "velero", "resourceVersion": "123456",
    "uid": "6d1c9f6e-4b2a-4f5e-9a51-0d6e5f7c8a90"
  },
  "spec": {
    "csiSnapshotTimeout": "10m0s", "defaultVolumesToFsBackup": false, "excludedNamespaces": ["kube-system"],
    "excludedResources": ["events", "events.events.k8s.io"],
    "hooks": {"resources": [{"name": "freeze", "includedNamespaces": ["db"],
      "labelSelector": {"matchLabels": {"app": "postgres"}},
      "pre": [{"exec": {"command": ["/bin/sh", "-c", "sync"], "container": "db", "onError": "Fail", "timeout": "30s"}}],
      "post": [{"exec": {"command": ["/bin/true"], "container": "db"}}]}]},
    "includedNamespaces": ["*"], "itemOperationTimeout": "4h0m0s",
    "labelSelector": {"matchExpressions": [{"key": "tier", "operator": "In", "values": ["web", "db"]}]},
    "metadata": {}, "snapshotVolumes": true, "storageLocation": "default", "ttl": "720h0m0s",
    "volumeSnapshotLocations": ["default"]
  },
  "status": {
    "completionTimestamp": "2024-05-01T01:02:10Z", "expiration": "2024-05-31T01:00:03Z", "formatVersion": "1.1.0",
    "phase": "Completed", "progress": {"itemsBackedUp": 120, "totalItems": 120},
    "startTimestamp": "2024-05-01T01:00:03Z", "version": 1, "warnings": 2, "errors": 0,
    "csiVolumeSnapshotsAttempted": 2, "csiVolumeSnapshotsCompleted": 2, "volumeSnapshotsAttempted": 0
  }
})")
      .patch(nlohmann::json::array({
          {{"op", "replace"}, {"path", "/metadata/name"}, {"value", name}},
          {{"op", "replace"}, {"path", "/metadata/labels/velero.io~1storage-location"}, {"value", location}},
          {{"op", "replace"}, {"path", "/spec/storageLocation"}, {"value", location}},
      }));
}

}  // namespace tarnix::testsupport::velero
