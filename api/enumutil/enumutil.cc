/*
 * Turns enumeration values into names and names into numbers by reading protobuf descriptors. A
 * table copies the declared names into a sorted map when constructed, and lookups then use only
 * that map. The accessors at the end return the shared table that EnumNames keeps for each type,
 * so repeated calls give the same object.
 */
#include "api/enumutil/enumutil.h"

#include "tarnix.io/api/velero/v1alpha1/backup.pb.h"
#include "tarnix.io/api/velero/v1alpha1/backupstoragelocation.pb.h"
#include "tarnix.io/api/velero/v1alpha1/restore.pb.h"
#include "tarnix.io/api/velero/v1alpha1/schedule.pb.h"

namespace tarnix::enumutil {

namespace velero = ::tarnix::io::api::velero::v1alpha1;

std::string EnumValueName(const google::protobuf::EnumDescriptor& descriptor, int number) {
  if (const auto* value = descriptor.FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

// Keeps a pointer to the descriptor, which must therefore outlive the table; generated descriptors
// last for the whole program.
EnumNameTable::EnumNameTable(const google::protobuf::EnumDescriptor& descriptor) : descriptor_(&descriptor) {
  for (int i = 0; i < descriptor.value_count(); ++i) {
    const auto* value = descriptor.value(i);
    numbers_.emplace(value->name(), value->number());
  }
}

int EnumNameTable::Number(std::string_view name) const {
  auto it = numbers_.find(name);
  // A result of 0 can also mean the declared zero value; Contains tells the two apart.
  return it == numbers_.end() ? 0 : it->second;
}

bool EnumNameTable::Contains(std::string_view name) const { return numbers_.find(name) != numbers_.end(); }

const EnumNameTable& ExecHook_HookErrorMode_value() { return EnumNames<velero::ExecHook_HookErrorMode>(); }
const EnumNameTable& BackupStatus_BackupPhase_value() { return EnumNames<velero::BackupStatus_BackupPhase>(); }
const EnumNameTable& ExecRestoreHook_HookErrorMode_value() {
  return EnumNames<velero::ExecRestoreHook_HookErrorMode>();
}
const EnumNameTable& RestoreSpec_PolicyType_value() { return EnumNames<velero::RestoreSpec_PolicyType>(); }
const EnumNameTable& RestoreStatus_RestorePhase_value() { return EnumNames<velero::RestoreStatus_RestorePhase>(); }
const EnumNameTable& ScheduleStatus_SchedulePhase_value() { return EnumNames<velero::ScheduleStatus_SchedulePhase>(); }
const EnumNameTable& BackupStorageLocationAccessMode_value() {
  return EnumNames<velero::BackupStorageLocationAccessMode>();
}
const EnumNameTable& BackupStorageLocationStatus_BackupStorageLocationPhase_value() {
  return EnumNames<velero::BackupStorageLocationStatus_BackupStorageLocationPhase>();
}

}  // namespace tarnix::enumutil
