#include "pkg/apiserver/bff/convert/convert.h"

namespace tarnix::bff {
namespace {
grpc::Status NotYet() { return UnknownError("conversion not available yet"); }
}  // namespace
StatusOr<velero::Backup> convertTarnixBackupToVeleroBackup(const tarnixvelero::Backup*) { return NotYet(); }
StatusOr<tarnixvelero::Backup> convertVeleroBackupToTarnixBackup(const velero::Backup&) { return NotYet(); }
StatusOr<velero::Restore> convertTarnixRestoreToVeleroRestore(const tarnixvelero::Restore*) { return NotYet(); }
StatusOr<tarnixvelero::Restore> convertVeleroRestoreToTarnixRestore(const velero::Restore&) { return NotYet(); }
StatusOr<velero::Schedule> convertTarnixScheduleToVeleroSchedule(const tarnixvelero::Schedule*) { return NotYet(); }
StatusOr<tarnixvelero::Schedule> convertVeleroScheduleToTarnixSchedule(const velero::Schedule&,
                                                                       std::chrono::system_clock::time_point) {
  return NotYet();
}
StatusOr<velero::BackupStorageLocation> convertTarnixBSLToVeleroBSL(const tarnixvelero::BackupStorageLocation*) {
  return NotYet();
}
StatusOr<tarnixvelero::BackupStorageLocation> convertVeleroBSLToTarnixBSL(const velero::BackupStorageLocation&) {
  return NotYet();
}
StatusOr<tarnixstorage::VolumeSnapshotClass> convertVSCToTarnixVSC(const velero::VolumeSnapshotClass&) {
  return NotYet();
}
StatusOr<tarnixcluster::APIResourceList> convertResourceListTarnixResourceList(const vorlanclusters::APIResourceList&) {
  return NotYet();
}
StatusOr<std::int64_t> ScheduleNextTime(std::string_view, velero::Time, std::chrono::system_clock::time_point) {
  return NotYet();
}
}  // namespace tarnix::bff
