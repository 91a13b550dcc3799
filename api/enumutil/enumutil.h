// Names and numbers of the tarnix API enumerations.
//
// The conversions between tarnix messages and Velero objects hand an enumeration value to Velero
// as its declared name and turn a Velero text back into a value. Both directions are read from
// the generated descriptors, so they always agree with the .proto files:
//
//   EnumName(value)         the declared name, or the decimal digits of a number the enumeration
//                           does not declare ("7"); never fails.
//   EnumFromName<E>(text)   the number of a declared name (case-sensitive), 0 for any other text.
//
// Tables are built once, on first use, and are read-only afterwards; every function here may be
// called from any thread.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tarnix::enumutil {

// The declared name of `number` in `descriptor`, or its decimal digits when none is declared.
std::string EnumValueName(const google::protobuf::EnumDescriptor& descriptor, int number);

// Name-to-number table of one enumeration, holding every declared name (the zero value's
// included). Immutable once constructed.
class EnumNameTable {
 public:
  explicit EnumNameTable(const google::protobuf::EnumDescriptor& descriptor);

  // The number of `name`, or 0 when the enumeration declares no such name.
  int Number(std::string_view name) const;
  bool Contains(std::string_view name) const;
  std::size_t size() const { return numbers_.size(); }
  const google::protobuf::EnumDescriptor& descriptor() const { return *descriptor_; }

 private:
  const google::protobuf::EnumDescriptor* descriptor_;
  std::map<std::string, int, std::less<>> numbers_;
};

// The table of generated enumeration type E, built on first use.
template <typename E>
const EnumNameTable& EnumNames() {
  static const EnumNameTable table(*google::protobuf::GetEnumDescriptor<E>());
  return table;
}

// The declared name of `value`, or its decimal digits. E is a generated enumeration type; its
// generated header must be included where this is used.
template <typename E>
std::string EnumName(E value) {
  return EnumValueName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The value named `name`, or the zero value for a name that E does not declare.
template <typename E>
E EnumFromName(std::string_view name) {
  return static_cast<E>(EnumNames<E>().Number(name));
}

// The name-to-number tables the Velero conversions rely on, one per enumeration whose names are
// Velero's own texts.
const EnumNameTable& ExecHook_HookErrorMode_value();
const EnumNameTable& BackupStatus_BackupPhase_value();
const EnumNameTable& ExecRestoreHook_HookErrorMode_value();
const EnumNameTable& RestoreSpec_PolicyType_value();
const EnumNameTable& RestoreStatus_RestorePhase_value();
const EnumNameTable& ScheduleStatus_SchedulePhase_value();
const EnumNameTable& BackupStorageLocationAccessMode_value();
const EnumNameTable& BackupStorageLocationStatus_BackupStorageLocationPhase_value();

}  // namespace tarnix::enumutil
