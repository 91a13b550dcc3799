// Records of the Velero objects the server reads and writes (group "velero.io", version "v1") and
// of the CSI volume snapshot class (group "snapshot.storage.k8s.io", version "v1"), with the
// Kubernetes object metadata they share. Only the fields the server uses are modelled.
//
// JSON (nlohmann-json to_json/from_json below, usually through DecodeJSON/StructToString of
// pkg/velero/json.h) looks like Velero's own:
// - keys are Velero's JSON names; times are RFC 3339 texts, durations "1h0m0s" texts (time.h);
// - writing leaves out every empty value: empty text, zero number, false, empty list or map, unset
//   optional, zero duration, and a record whose fields are all empty;
// - reading ignores unknown keys and treats null like an absent key; a value of the wrong JSON
//   type (a number where a text belongs, a fraction for an integer, a bad time or duration text)
//   throws nlohmann::json::exception naming the key path.
//
// Enumerated Velero values (phases, hook error modes, policies, access modes) are kept as Velero's
// texts. Every record is a plain value type; operator== compares all fields, and `x == T{}` tells
// whether a record is entirely empty.
#pragma once

#include "pkg/velero/time.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::velero {

using StringMap = std::map<std::string, std::string>;

// ---- Kubernetes metadata ------------------------------------------------------------------------

struct TypeMeta {
  std::string apiVersion;
  std::string kind;
  bool operator==(const TypeMeta&) const = default;
};

struct OwnerReference {
  std::string apiVersion;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> blockOwnerDeletion;
  bool operator==(const OwnerReference&) const = default;
};

struct ObjectMeta {
  std::string name;
  std::string generateName;
  std::string namespace_;  // JSON "namespace"
  std::string uid;
  std::string resourceVersion;
  std::int64_t generation = 0;
  std::optional<Time> creationTimestamp;
  std::optional<Time> deletionTimestamp;
  StringMap labels;
  StringMap annotations;
  std::vector<OwnerReference> ownerReferences;
  std::vector<std::string> finalizers;
  bool operator==(const ObjectMeta&) const = default;
};

struct ListMeta {
  std::string resourceVersion;
  std::string continue_;  // JSON "continue"
  std::optional<std::int64_t> remainingItemCount;
  bool operator==(const ListMeta&) const = default;
};

struct LabelSelectorRequirement {
  std::string key;
  std::string operator_;  // JSON "operator"
  std::vector<std::string> values;
  bool operator==(const LabelSelectorRequirement&) const = default;
};

struct LabelSelector {
  StringMap matchLabels;
  std::vector<LabelSelectorRequirement> matchExpressions;
  bool operator==(const LabelSelector&) const = default;
};

// ---- Backup -------------------------------------------------------------------------------------

// Velero's hook error modes ("Continue", "Fail").
struct ExecHook {
  std::string container;
  std::vector<std::string> command;
  std::string onError;
  Duration timeout{0};
  bool operator==(const ExecHook&) const = default;
};

struct BackupResourceHook {
  std::optional<ExecHook> exec;
  bool operator==(const BackupResourceHook&) const = default;
};

struct BackupResourceHookSpec {
  std::string name;
  std::vector<std::string> includedNamespaces;
  std::vector<std::string> excludedNamespaces;
  std::vector<std::string> includedResources;
  std::vector<std::string> excludedResources;
  std::optional<LabelSelector> labelSelector;
  std::vector<BackupResourceHook> pre;   // JSON "pre"
  std::vector<BackupResourceHook> post;  // JSON "post"
  bool operator==(const BackupResourceHookSpec&) const = default;
};

struct BackupHooks {
  std::vector<BackupResourceHookSpec> resources;
  bool operator==(const BackupHooks&) const = default;
};

// The labels Velero puts on the objects it backs up (BackupSpec "metadata").
struct BackupMetadata {
  StringMap labels;
  bool operator==(const BackupMetadata&) const = default;
};

struct BackupSpec {
  BackupMetadata metadata;
  std::vector<std::string> includedNamespaces;
  std::vector<std::string> excludedNamespaces;
  std::vector<std::string> includedResources;
  std::vector<std::string> excludedResources;
  std::optional<LabelSelector> labelSelector;
  std::vector<LabelSelector> orLabelSelectors;
  std::optional<bool> snapshotVolumes;
  Duration ttl{0};  // zero: Velero applies its default
  std::optional<bool> includeClusterResources;
  BackupHooks hooks;
  std::string storageLocation;
  std::vector<std::string> volumeSnapshotLocations;
  std::optional<bool> defaultVolumesToRestic;
  std::optional<bool> defaultVolumesToFsBackup;
  StringMap orderedResources;
  Duration csiSnapshotTimeout{0};
  bool operator==(const BackupSpec&) const = default;
};

struct BackupProgress {
  std::int64_t totalItems = 0;
  std::int64_t itemsBackedUp = 0;
  bool operator==(const BackupProgress&) const = default;
};

// Velero's backup phases: "New", "FailedValidation", "InProgress", "Uploading",
// "UploadingPartialFailure", "Completed", "PartiallyFailed", "Failed", "Deleting".
struct BackupStatus {
  std::int64_t version = 0;
  std::string formatVersion;
  std::optional<Time> expiration;
  std::string phase;
  std::vector<std::string> validationErrors;
  std::optional<Time> startTimestamp;
  std::optional<Time> completionTimestamp;
  std::int64_t volumeSnapshotsAttempted = 0;
  std::int64_t volumeSnapshotsCompleted = 0;
  std::string failureReason;
  std::int64_t warnings = 0;
  std::int64_t errors = 0;
  std::optional<BackupProgress> progress;
  std::int64_t csiVolumeSnapshotsAttempted = 0;
  std::int64_t csiVolumeSnapshotsCompleted = 0;
  bool operator==(const BackupStatus&) const = default;
};

struct Backup {
  TypeMeta typeMeta;  // JSON "apiVersion" and "kind" at the top level
  ObjectMeta metadata;
  BackupSpec spec;
  BackupStatus status;
  bool operator==(const Backup&) const = default;
};

struct BackupList {
  TypeMeta typeMeta;
  ListMeta metadata;
  std::vector<Backup> items;
  bool operator==(const BackupList&) const = default;
};

// ---- Restore ------------------------------------------------------------------------------------

// Velero's restore hook error modes ("Continue", "Fail").
struct ExecRestoreHook {
  std::string container;
  std::vector<std::string> command;
  std::string onError;
  Duration execTimeout{0};
  Duration waitTimeout{0};
  bool operator==(const ExecRestoreHook&) const = default;
};

struct RestoreResourceHook {
  std::optional<ExecRestoreHook> exec;
  bool operator==(const RestoreResourceHook&) const = default;
};

struct RestoreResourceHookSpec {
  std::string name;
  std::vector<std::string> includedNamespaces;
  std::vector<std::string> excludedNamespaces;
  std::vector<std::string> includedResources;
  std::vector<std::string> excludedResources;
  std::optional<LabelSelector> labelSelector;
  std::vector<RestoreResourceHook> postHooks;
  bool operator==(const RestoreResourceHookSpec&) const = default;
};

struct RestoreHooks {
  std::vector<RestoreResourceHookSpec> resources;
  bool operator==(const RestoreHooks&) const = default;
};

// Which resources' statuses a restore restores.
struct RestoreStatusSpec {
  std::vector<std::string> includedResources;
  std::vector<std::string> excludedResources;
  bool operator==(const RestoreStatusSpec&) const = default;
};

// existingResourcePolicy: Velero's "none" or "update".
struct RestoreSpec {
  std::string backupName;
  std::string scheduleName;
  std::vector<std::string> includedNamespaces;
  std::vector<std::string> excludedNamespaces;
  std::vector<std::string> includedResources;
  std::vector<std::string> excludedResources;
  StringMap namespaceMapping;
  std::optional<LabelSelector> labelSelector;
  std::vector<LabelSelector> orLabelSelectors;
  std::optional<bool> restorePVs;
  std::optional<RestoreStatusSpec> restoreStatus;
  std::optional<bool> preserveNodePorts;
  std::optional<bool> includeClusterResources;
  RestoreHooks hooks;
  std::string existingResourcePolicy;
  bool operator==(const RestoreSpec&) const = default;
};

struct RestoreProgress {
  std::int64_t totalItems = 0;
  std::int64_t itemsRestored = 0;
  bool operator==(const RestoreProgress&) const = default;
};

// Velero's restore phases: "New", "FailedValidation", "InProgress", "Completed",
// "PartiallyFailed", "Failed".
struct RestoreStatus {
  std::string phase;
  std::vector<std::string> validationErrors;
  std::int64_t warnings = 0;
  std::int64_t errors = 0;
  std::string failureReason;
  std::optional<Time> startTimestamp;
  std::optional<Time> completionTimestamp;
  std::optional<RestoreProgress> progress;
  bool operator==(const RestoreStatus&) const = default;
};

struct Restore {
  TypeMeta typeMeta;
  ObjectMeta metadata;
  RestoreSpec spec;
  RestoreStatus status;
  bool operator==(const Restore&) const = default;
};

struct RestoreList {
  TypeMeta typeMeta;
  ListMeta metadata;
  std::vector<Restore> items;
  bool operator==(const RestoreList&) const = default;
};

// ---- Schedule -----------------------------------------------------------------------------------

struct ScheduleSpec {
  BackupSpec template_;  // JSON "template"
  std::string schedule;  // cron text
  std::optional<bool> useOwnerReferencesInBackup;
  bool paused = false;
  bool operator==(const ScheduleSpec&) const = default;
};

// Velero's schedule phases: "New", "Enabled", "FailedValidation".
struct ScheduleStatus {
  std::string phase;
  std::optional<Time> lastBackup;
  std::vector<std::string> validationErrors;
  bool operator==(const ScheduleStatus&) const = default;
};

struct Schedule {
  TypeMeta typeMeta;
  ObjectMeta metadata;
  ScheduleSpec spec;
  ScheduleStatus status;
  bool operator==(const Schedule&) const = default;
};

struct ScheduleList {
  TypeMeta typeMeta;
  ListMeta metadata;
  std::vector<Schedule> items;
  bool operator==(const ScheduleList&) const = default;
};

// ---- Backup storage location --------------------------------------------------------------------

// A key of a secret in the location's namespace holding the credentials.
struct SecretKeySelector {
  std::string name;
  std::string key;
  std::optional<bool> optional;
  bool operator==(const SecretKeySelector&) const = default;
};

struct ObjectStorageLocation {
  std::string bucket;
  std::string prefix;
  std::string caCert;  // the base64 text exactly as it stands in the JSON
  bool operator==(const ObjectStorageLocation&) const = default;
};

// accessMode: Velero's "ReadOnly" or "ReadWrite". config keys the server reads: "s3Url",
// "region", "s3ForcePathStyle".
struct BackupStorageLocationSpec {
  std::string provider;
  std::optional<ObjectStorageLocation> objectStorage;
  StringMap config;
  std::optional<SecretKeySelector> credential;
  bool default_ = false;  // JSON "default"
  std::string accessMode;
  std::optional<Duration> backupSyncPeriod;
  std::optional<Duration> validationFrequency;
  bool operator==(const BackupStorageLocationSpec&) const = default;
};

// phase: Velero's "Available" or "Unavailable".
struct BackupStorageLocationStatus {
  std::string phase;
  std::optional<Time> lastSyncedTime;
  std::string lastSyncedRevision;
  std::optional<Time> lastValidationTime;
  std::string message;
  std::string accessMode;
  bool operator==(const BackupStorageLocationStatus&) const = default;
};

struct BackupStorageLocation {
  TypeMeta typeMeta;
  ObjectMeta metadata;
  BackupStorageLocationSpec spec;
  BackupStorageLocationStatus status;
  bool operator==(const BackupStorageLocation&) const = default;
};

struct BackupStorageLocationList {
  TypeMeta typeMeta;
  ListMeta metadata;
  std::vector<BackupStorageLocation> items;
  bool operator==(const BackupStorageLocationList&) const = default;
};

// ---- Delete backup request ----------------------------------------------------------------------

struct DeleteBackupRequestSpec {
  std::string backupName;
  bool operator==(const DeleteBackupRequestSpec&) const = default;
};

struct DeleteBackupRequestStatus {
  std::string phase;
  std::vector<std::string> errors;
  bool operator==(const DeleteBackupRequestStatus&) const = default;
};

// Creating one makes Velero delete the named backup and its stored data.
struct DeleteBackupRequest {
  TypeMeta typeMeta;
  ObjectMeta metadata;
  DeleteBackupRequestSpec spec;
  DeleteBackupRequestStatus status;
  bool operator==(const DeleteBackupRequest&) const = default;
};

// ---- CSI volume snapshot class ------------------------------------------------------------------

// Group "snapshot.storage.k8s.io", version "v1"; deletionPolicy "Delete" or "Retain".
struct VolumeSnapshotClass {
  TypeMeta typeMeta;
  ObjectMeta metadata;
  std::string driver;
  StringMap parameters;
  std::string deletionPolicy;
  bool operator==(const VolumeSnapshotClass&) const = default;
};

// ---- JSON ---------------------------------------------------------------------------------------

#define TARNIX_VELERO_JSON(T)                  \
  void to_json(nlohmann::json& j, const T& v); \
  void from_json(const nlohmann::json& j, T& v);

TARNIX_VELERO_JSON(TypeMeta)
TARNIX_VELERO_JSON(OwnerReference)
TARNIX_VELERO_JSON(ObjectMeta)
TARNIX_VELERO_JSON(ListMeta)
TARNIX_VELERO_JSON(LabelSelectorRequirement)
TARNIX_VELERO_JSON(LabelSelector)
TARNIX_VELERO_JSON(ExecHook)
TARNIX_VELERO_JSON(BackupResourceHook)
TARNIX_VELERO_JSON(BackupResourceHookSpec)
TARNIX_VELERO_JSON(BackupHooks)
TARNIX_VELERO_JSON(BackupMetadata)
TARNIX_VELERO_JSON(BackupSpec)
TARNIX_VELERO_JSON(BackupProgress)
TARNIX_VELERO_JSON(BackupStatus)
TARNIX_VELERO_JSON(Backup)
TARNIX_VELERO_JSON(BackupList)
TARNIX_VELERO_JSON(ExecRestoreHook)
TARNIX_VELERO_JSON(RestoreResourceHook)
TARNIX_VELERO_JSON(RestoreResourceHookSpec)
TARNIX_VELERO_JSON(RestoreHooks)
TARNIX_VELERO_JSON(RestoreStatusSpec)
TARNIX_VELERO_JSON(RestoreSpec)
TARNIX_VELERO_JSON(RestoreProgress)
TARNIX_VELERO_JSON(RestoreStatus)
TARNIX_VELERO_JSON(Restore)
TARNIX_VELERO_JSON(RestoreList)
TARNIX_VELERO_JSON(ScheduleSpec)
TARNIX_VELERO_JSON(ScheduleStatus)
TARNIX_VELERO_JSON(Schedule)
TARNIX_VELERO_JSON(ScheduleList)
TARNIX_VELERO_JSON(SecretKeySelector)
TARNIX_VELERO_JSON(ObjectStorageLocation)
TARNIX_VELERO_JSON(BackupStorageLocationSpec)
TARNIX_VELERO_JSON(BackupStorageLocationStatus)
TARNIX_VELERO_JSON(BackupStorageLocation)
TARNIX_VELERO_JSON(BackupStorageLocationList)
TARNIX_VELERO_JSON(DeleteBackupRequestSpec)
TARNIX_VELERO_JSON(DeleteBackupRequestStatus)
TARNIX_VELERO_JSON(DeleteBackupRequest)
TARNIX_VELERO_JSON(VolumeSnapshotClass)

#undef TARNIX_VELERO_JSON

}  // namespace tarnix::velero
