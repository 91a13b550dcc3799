// Fixed names of Velero as the server relies on them.
#pragma once

namespace tarnix::velero {

inline constexpr char kGroup[] = "velero.io";
inline constexpr char kVersion[] = "v1";
inline constexpr char kNamespace[] = "velero";

// Kinds and their resources.
inline constexpr char kBackupKind[] = "Backup";
inline constexpr char kBackupResource[] = "backups";
inline constexpr char kRestoreKind[] = "Restore";
inline constexpr char kRestoreResource[] = "restores";
inline constexpr char kScheduleKind[] = "Schedule";
inline constexpr char kScheduleResource[] = "schedules";
inline constexpr char kBackupStorageLocationKind[] = "BackupStorageLocation";
inline constexpr char kBackupStorageLocationResource[] = "backupstoragelocations";
inline constexpr char kDeleteBackupRequestKind[] = "DeleteBackupRequest";
inline constexpr char kDeleteBackupRequestResource[] = "deletebackuprequests";

// Labels.
inline constexpr char kScheduleNameLabel[] = "velero.io/schedule-name";
inline constexpr char kStorageLocationLabel[] = "velero.io/storage-location";
inline constexpr char kBackupNameLabel[] = "velero.io/backup-name";  // at most 63 bytes
inline constexpr char kBackupUIDLabel[] = "velero.io/backup-uid";
inline constexpr char kVolumeSnapshotClassLabel[] = "velero.io/csi-volumesnapshot-class";

// The CSI volume snapshot class.
inline constexpr char kSnapshotGroup[] = "snapshot.storage.k8s.io";
inline constexpr char kSnapshotVersion[] = "v1";

// The annotation that names the member cluster of an object.
inline constexpr char kClusterNameAnnotation[] = "shadow.fleetscope.io/cluster-name";

}  // namespace tarnix::velero
