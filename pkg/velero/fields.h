// The JSON keys of the Velero records of types.h and the record fields they fill, shared by the
// writer and the readers of json.cc and json_decode.cc so that the two cannot drift apart.
//
// Each TARNIX_FIELDS_<Record>(X) expands X(key, field) once per modelled field, in Velero's order.
// Top-level objects and lists carry "apiVersion" and "kind" (TypeMeta) besides these.
// Internal to pkg/velero.
#pragma once

// Lists the key and field pairs of each record as a macro, so that one list can generate code for
// several uses. A caller passes the name of its own two-argument macro as X and gets one call per
// pair, in the order written. Nothing separates the calls, so X has to bring its own semicolon or
// operator. The lists carry no types and do not descend into nested records, which have lists of
// their own. A misspelled key still compiles, as it is only a string.
#define TARNIX_FIELDS_OwnerReference(X)                                     \
  X("apiVersion", apiVersion)                                               \
  X("kind", kind) X("name", name) X("uid", uid) X("controller", controller) \
      X("blockOwnerDeletion", blockOwnerDeletion)
// namespace is a C++ keyword, so the field ends in an underscore and the key does not. The key
// therefore cannot be made by stringizing the field, which would give "namespace_". The same holds
// for continue_, operator_, template_ and default_ below.
#define TARNIX_FIELDS_ObjectMeta(X)                                                                                   \
  X("name", name)                                                                                                     \
  X("generateName", generateName) X("namespace", namespace_) X("uid", uid) X("resourceVersion", resourceVersion)      \
      X("generation", generation) X("creationTimestamp", creationTimestamp) X("deletionTimestamp", deletionTimestamp) \
          X("labels", labels) X("annotations", annotations) X("ownerReferences", ownerReferences)                     \
              X("finalizers", finalizers)
// With X(k, f) defined as Put(k, r.f); this becomes Put("resourceVersion", r.resourceVersion);
// Put("continue", r.continue_); Put("remainingItemCount", r.remainingItemCount); with the last
// semicolon included.
#define TARNIX_FIELDS_ListMeta(X) \
  X("resourceVersion", resourceVersion) X("continue", continue_) X("remainingItemCount", remainingItemCount)
#define TARNIX_FIELDS_LabelSelectorRequirement(X) X("key", key) X("operator", operator_) X("values", values)
// In Kubernetes an object must satisfy both matchLabels and matchExpressions, so losing either
// pair would widen what a selector picks.
#define TARNIX_FIELDS_LabelSelector(X) X("matchLabels", matchLabels) X("matchExpressions", matchExpressions)
#define TARNIX_FIELDS_ExecHook(X) \
  X("container", container) X("command", command) X("onError", onError) X("timeout", timeout)
// A list of one pair still matters: it stands for a JSON level of its own, {"exec": {...}}, around
// the keys of ExecHook.
#define TARNIX_FIELDS_BackupResourceHook(X) X("exec", exec)
#define TARNIX_FIELDS_BackupResourceHookSpec(X)                                           \
  X("name", name)                                                                         \
  X("includedNamespaces", includedNamespaces) X("excludedNamespaces", excludedNamespaces) \
      X("includedResources", includedResources) X("excludedResources", excludedResources) \
          X("labelSelector", labelSelector) X("pre", pre) X("post", post)
#define TARNIX_FIELDS_BackupHooks(X) X("resources", resources)
#define TARNIX_FIELDS_BackupMetadata(X) X("labels", labels)
// The metadata key inside the spec goes with BackupMetadata, which has labels only, not with the
// ObjectMeta at the top of the object. labelSelector and orLabelSelectors are separate pairs, as
// are defaultVolumesToRestic and defaultVolumesToFsBackup: the list sets no precedence between
// them.
#define TARNIX_FIELDS_BackupSpec(X)                                                                               \
  X("metadata", metadata)                                                                                         \
  X("includedNamespaces", includedNamespaces) X("excludedNamespaces", excludedNamespaces)                         \
      X("includedResources", includedResources) X("excludedResources", excludedResources)                         \
          X("labelSelector", labelSelector) X("orLabelSelectors", orLabelSelectors)                               \
              X("snapshotVolumes", snapshotVolumes) X("ttl", ttl)                                                 \
                  X("includeClusterResources", includeClusterResources) X("hooks", hooks)                         \
                      X("storageLocation", storageLocation) X("volumeSnapshotLocations", volumeSnapshotLocations) \
                          X("defaultVolumesToRestic", defaultVolumesToRestic)                                     \
                              X("defaultVolumesToFsBackup", defaultVolumesToFsBackup)                             \
                                  X("orderedResources", orderedResources) X("csiSnapshotTimeout", csiSnapshotTimeout)
#define TARNIX_FIELDS_BackupProgress(X) X("totalItems", totalItems) X("itemsBackedUp", itemsBackedUp)
// In Velero's backup status, warnings and errors are counts while validationErrors holds texts.
// The pairs do not show this, so X has to choose its handling from the field's type.
#define TARNIX_FIELDS_BackupStatus(X)                                                                           \
  X("version", version)                                                                                         \
  X("formatVersion", formatVersion) X("expiration", expiration) X("phase", phase)                               \
      X("validationErrors", validationErrors) X("startTimestamp", startTimestamp)                               \
          X("completionTimestamp", completionTimestamp) X("volumeSnapshotsAttempted", volumeSnapshotsAttempted) \
              X("volumeSnapshotsCompleted", volumeSnapshotsCompleted) X("failureReason", failureReason)         \
                  X("warnings", warnings) X("errors", errors) X("progress", progress)                           \
                      X("csiVolumeSnapshotsAttempted", csiVolumeSnapshotsAttempted)                             \
                          X("csiVolumeSnapshotsCompleted", csiVolumeSnapshotsCompleted)
// Restore hooks have two limits, execTimeout for the command and waitTimeout for the container to
// become ready, where ExecHook has the single key timeout. The two lists are not interchangeable.
#define TARNIX_FIELDS_ExecRestoreHook(X) \
  X("container", container)              \
  X("command", command) X("onError", onError) X("execTimeout", execTimeout) X("waitTimeout", waitTimeout)
#define TARNIX_FIELDS_RestoreResourceHook(X) X("exec", exec)
#define TARNIX_FIELDS_RestoreResourceHookSpec(X)                                          \
  X("name", name)                                                                         \
  X("includedNamespaces", includedNamespaces) X("excludedNamespaces", excludedNamespaces) \
      X("includedResources", includedResources) X("excludedResources", excludedResources) \
          X("labelSelector", labelSelector) X("postHooks", postHooks)
#define TARNIX_FIELDS_RestoreHooks(X) X("resources", resources)
// In Velero this is the value of restoreStatus in RestoreSpec and selects the resources whose
// status is restored. The state of the restore itself is RestoreStatus.
#define TARNIX_FIELDS_RestoreStatusSpec(X) \
  X("includedResources", includedResources) X("excludedResources", excludedResources)
#define TARNIX_FIELDS_RestoreSpec(X)                                                                                \
  X("backupName", backupName)                                                                                       \
  X("scheduleName", scheduleName) X("includedNamespaces", includedNamespaces)                                       \
      X("excludedNamespaces", excludedNamespaces) X("includedResources", includedResources)                         \
          X("excludedResources", excludedResources) X("namespaceMapping", namespaceMapping)                         \
              X("labelSelector", labelSelector) X("orLabelSelectors", orLabelSelectors) X("restorePVs", restorePVs) \
                  X("restoreStatus", restoreStatus) X("preserveNodePorts", preserveNodePorts)                       \
                      X("includeClusterResources", includeClusterResources) X("hooks", hooks)                       \
                          X("existingResourcePolicy", existingResourcePolicy)
#define TARNIX_FIELDS_RestoreProgress(X) X("totalItems", totalItems) X("itemsRestored", itemsRestored)
#define TARNIX_FIELDS_RestoreStatus(X)                                                \
  X("phase", phase)                                                                   \
  X("validationErrors", validationErrors) X("warnings", warnings) X("errors", errors) \
      X("failureReason", failureReason) X("startTimestamp", startTimestamp)           \
          X("completionTimestamp", completionTimestamp) X("progress", progress)
// In Velero the template value is a whole BackupSpec, so its keys come from that list and a pair
// changed there concerns schedules too.
#define TARNIX_FIELDS_ScheduleSpec(X) \
  X("template", template_)            \
  X("schedule", schedule) X("useOwnerReferencesInBackup", useOwnerReferencesInBackup) X("paused", paused)
#define TARNIX_FIELDS_ScheduleStatus(X) \
  X("phase", phase) X("lastBackup", lastBackup) X("validationErrors", validationErrors)
#define TARNIX_FIELDS_SecretKeySelector(X) X("name", name) X("key", key) X("optional", optional)
#define TARNIX_FIELDS_ObjectStorageLocation(X) X("bucket", bucket) X("prefix", prefix) X("caCert", caCert)
#define TARNIX_FIELDS_BackupStorageLocationSpec(X)                                                         \
  X("provider", provider)                                                                                  \
  X("objectStorage", objectStorage) X("config", config) X("credential", credential) X("default", default_) \
      X("accessMode", accessMode) X("backupSyncPeriod", backupSyncPeriod)                                  \
          X("validationFrequency", validationFrequency)
#define TARNIX_FIELDS_BackupStorageLocationStatus(X)                              \
  X("phase", phase)                                                               \
  X("lastSyncedTime", lastSyncedTime) X("lastSyncedRevision", lastSyncedRevision) \
      X("lastValidationTime", lastValidationTime) X("message", message) X("accessMode", accessMode)
#define TARNIX_FIELDS_DeleteBackupRequestSpec(X) X("backupName", backupName)
// errors is a list of messages in Velero's delete request, unlike the count under the same key in
// BackupStatus.
#define TARNIX_FIELDS_DeleteBackupRequestStatus(X) X("phase", phase) X("errors", errors)
// X sees the same three names whatever the kind, so handling specific to a kind has to come from
// the types of spec and status.
#define TARNIX_FIELDS_Object(X) X("metadata", metadata) X("spec", spec) X("status", status)
#define TARNIX_FIELDS_List(X) X("metadata", metadata) X("items", items)
// This Kubernetes kind keeps driver, parameters and deletionPolicy at its top level, with no spec
// or status, so TARNIX_FIELDS_Object does not fit it.
#define TARNIX_FIELDS_VolumeSnapshotClass(X) \
  X("metadata", metadata) X("driver", driver) X("parameters", parameters) X("deletionPolicy", deletionPolicy)
