// DecodeJSON: the Velero records read straight from the JSON text with simdjson's On-Demand reader,
// with no document tree in between.
//
// The reader accepts exactly what the tree decoder (json.cc over nlohmann-json) accepts and fills
// the same values:
// - every value is looked at, also those of keys no record models, so malformed JSON anywhere in
//   the text is refused as the full parser refuses it (On-Demand alone would skip such values
//   unchecked): keys and strings are unescaped, numbers are checked against the JSON grammar and
//   for overflow as nlohmann-json checks them, literals are matched whole;
// - a key given twice counts with its last value, null included, as in the tree, so each key's
//   field is reset before it is read;
// - integers are read from their text with the tree decoder's range rules.
// Whatever the reader refuses (malformed text, a type mismatch, a number out of range, a nesting
// deeper than the parser's limit) goes to DecodeJSONTree, which gives the error text of today's
// decoder and, were the two ever to disagree about valid input, its value. Refusals are rare (a
// list item that does not decode), so they may cost what they cost.
#include "pkg/velero/json_decode.h"
#include "pkg/velero/json.h"

#include <simdjson.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pkg/jsontext/ondemand.h"
#include "pkg/velero/fields.h"

namespace tarnix::velero {

namespace {

using jsontext::AtEnd;
using jsontext::Refuse;
using jsontext::Refused;
using jsontext::Skip;
using jsontext::ThreadReader;
namespace od = jsontext::od;

// ---- reading one value ---------------------------------------------------------------------------
// Each Read resets the field first (a repeated key replaces what an earlier one set) and leaves it
// reset for null.

void ReadValue(od::value& value, std::string& out) {
  std::string_view text = value.get_string();
  out.assign(text.data(), text.size());
}

void ReadValue(od::value& value, bool& out) { out = value.get_bool(); }

void ReadValue(od::value& value, std::int64_t& out) { out = jsontext::ReadInt64(value); }

void ReadValue(od::value& value, Duration& out) {
  std::optional<Duration> parsed = ParseDuration(std::string_view(value.get_string()));
  if (!parsed) Refuse();
  out = *parsed;
}

void ReadValue(od::value& value, Time& out) {
  std::optional<Time> parsed = ParseTime(std::string_view(value.get_string()));
  if (!parsed) Refuse();
  out = *parsed;
}

void ReadValue(od::value& value, StringMap& out);

// A record: ReadValue(value, record) is defined for every record below.
#define TARNIX_DECLARE_RECORD(T) void ReadValue(od::value& value, T& out);
TARNIX_DECLARE_RECORD(OwnerReference)
TARNIX_DECLARE_RECORD(ObjectMeta)
TARNIX_DECLARE_RECORD(ListMeta)
TARNIX_DECLARE_RECORD(LabelSelectorRequirement)
TARNIX_DECLARE_RECORD(LabelSelector)
TARNIX_DECLARE_RECORD(ExecHook)
TARNIX_DECLARE_RECORD(BackupResourceHook)
TARNIX_DECLARE_RECORD(BackupResourceHookSpec)
TARNIX_DECLARE_RECORD(BackupHooks)
TARNIX_DECLARE_RECORD(BackupMetadata)
TARNIX_DECLARE_RECORD(BackupSpec)
TARNIX_DECLARE_RECORD(BackupProgress)
TARNIX_DECLARE_RECORD(BackupStatus)
TARNIX_DECLARE_RECORD(Backup)
TARNIX_DECLARE_RECORD(BackupList)
TARNIX_DECLARE_RECORD(ExecRestoreHook)
TARNIX_DECLARE_RECORD(RestoreResourceHook)
TARNIX_DECLARE_RECORD(RestoreResourceHookSpec)
TARNIX_DECLARE_RECORD(RestoreHooks)
TARNIX_DECLARE_RECORD(RestoreStatusSpec)
TARNIX_DECLARE_RECORD(RestoreSpec)
TARNIX_DECLARE_RECORD(RestoreProgress)
TARNIX_DECLARE_RECORD(RestoreStatus)
TARNIX_DECLARE_RECORD(Restore)
TARNIX_DECLARE_RECORD(RestoreList)
TARNIX_DECLARE_RECORD(ScheduleSpec)
TARNIX_DECLARE_RECORD(ScheduleStatus)
TARNIX_DECLARE_RECORD(Schedule)
TARNIX_DECLARE_RECORD(ScheduleList)
TARNIX_DECLARE_RECORD(SecretKeySelector)
TARNIX_DECLARE_RECORD(ObjectStorageLocation)
TARNIX_DECLARE_RECORD(BackupStorageLocationSpec)
TARNIX_DECLARE_RECORD(BackupStorageLocationStatus)
TARNIX_DECLARE_RECORD(BackupStorageLocation)
TARNIX_DECLARE_RECORD(BackupStorageLocationList)
TARNIX_DECLARE_RECORD(DeleteBackupRequestSpec)
TARNIX_DECLARE_RECORD(DeleteBackupRequestStatus)
TARNIX_DECLARE_RECORD(DeleteBackupRequest)
TARNIX_DECLARE_RECORD(VolumeSnapshotClass)
#undef TARNIX_DECLARE_RECORD

template <typename T>
void Read(od::value value, T& out);

template <typename T>
void ReadValue(od::value& value, std::optional<T>& out) {
  ReadValue(value, out.emplace());
}

template <typename T>
void ReadValue(od::value& value, std::vector<T>& out) {
  jsontext::ReadArray(value, out, [](od::value& element, T& item) { ReadValue(element, item); });
}

void ReadValue(od::value& value, StringMap& out) {
  od::object object = value.get_object();
  for (auto entry : object) {
    od::field field = std::move(entry);
    std::string_view key = field.unescaped_key();
    od::value element = field.value();
    std::string& item = out[std::string(key)];
    item.clear();
    if (bool(element.is_null())) continue;
    std::string_view text = element.get_string();
    item.assign(text.data(), text.size());
  }
}

// The value of one known key into its field: reset, then read unless null.
template <typename T>
void Read(od::value value, T& out) {
  out = T{};
  if (bool(value.is_null())) return;
  ReadValue(value, out);
}

#define TARNIX_DISPATCH(k, field)   \
  if (key == std::string_view(k)) { \
    Read(value, out.field);         \
    continue;                       \
  }
#define TARNIX_DISPATCH_TYPEMETA                     \
  TARNIX_DISPATCH("apiVersion", typeMeta.apiVersion) \
  TARNIX_DISPATCH("kind", typeMeta.kind)

#define TARNIX_READ_RECORD(T, FIELDS, EXTRA)        \
  void ReadValue(od::value& object_value, T& out) { \
    od::object object = object_value.get_object();  \
    for (auto entry : object) {                     \
      od::field field = std::move(entry);           \
      std::string_view key = field.unescaped_key(); \
      od::value value = field.value();              \
      EXTRA FIELDS(TARNIX_DISPATCH) Skip(value);    \
    }                                               \
  }
#define TARNIX_RECORD(T, FIELDS) TARNIX_READ_RECORD(T, FIELDS, )
#define TARNIX_TOP(T, FIELDS) TARNIX_READ_RECORD(T, FIELDS, TARNIX_DISPATCH_TYPEMETA)

TARNIX_RECORD(OwnerReference, TARNIX_FIELDS_OwnerReference)
TARNIX_RECORD(ObjectMeta, TARNIX_FIELDS_ObjectMeta)
TARNIX_RECORD(ListMeta, TARNIX_FIELDS_ListMeta)
TARNIX_RECORD(LabelSelectorRequirement, TARNIX_FIELDS_LabelSelectorRequirement)
TARNIX_RECORD(LabelSelector, TARNIX_FIELDS_LabelSelector)
TARNIX_RECORD(ExecHook, TARNIX_FIELDS_ExecHook)
TARNIX_RECORD(BackupResourceHook, TARNIX_FIELDS_BackupResourceHook)
TARNIX_RECORD(BackupResourceHookSpec, TARNIX_FIELDS_BackupResourceHookSpec)
TARNIX_RECORD(BackupHooks, TARNIX_FIELDS_BackupHooks)
TARNIX_RECORD(BackupMetadata, TARNIX_FIELDS_BackupMetadata)
TARNIX_RECORD(BackupSpec, TARNIX_FIELDS_BackupSpec)
TARNIX_RECORD(BackupProgress, TARNIX_FIELDS_BackupProgress)
TARNIX_RECORD(BackupStatus, TARNIX_FIELDS_BackupStatus)
TARNIX_TOP(Backup, TARNIX_FIELDS_Object)
TARNIX_TOP(BackupList, TARNIX_FIELDS_List)
TARNIX_RECORD(ExecRestoreHook, TARNIX_FIELDS_ExecRestoreHook)
TARNIX_RECORD(RestoreResourceHook, TARNIX_FIELDS_RestoreResourceHook)
TARNIX_RECORD(RestoreResourceHookSpec, TARNIX_FIELDS_RestoreResourceHookSpec)
TARNIX_RECORD(RestoreHooks, TARNIX_FIELDS_RestoreHooks)
TARNIX_RECORD(RestoreStatusSpec, TARNIX_FIELDS_RestoreStatusSpec)
TARNIX_RECORD(RestoreSpec, TARNIX_FIELDS_RestoreSpec)
TARNIX_RECORD(RestoreProgress, TARNIX_FIELDS_RestoreProgress)
TARNIX_RECORD(RestoreStatus, TARNIX_FIELDS_RestoreStatus)
TARNIX_TOP(Restore, TARNIX_FIELDS_Object)
TARNIX_TOP(RestoreList, TARNIX_FIELDS_List)
TARNIX_RECORD(ScheduleSpec, TARNIX_FIELDS_ScheduleSpec)
TARNIX_RECORD(ScheduleStatus, TARNIX_FIELDS_ScheduleStatus)
TARNIX_TOP(Schedule, TARNIX_FIELDS_Object)
TARNIX_TOP(ScheduleList, TARNIX_FIELDS_List)
TARNIX_RECORD(SecretKeySelector, TARNIX_FIELDS_SecretKeySelector)
TARNIX_RECORD(ObjectStorageLocation, TARNIX_FIELDS_ObjectStorageLocation)
TARNIX_RECORD(BackupStorageLocationSpec, TARNIX_FIELDS_BackupStorageLocationSpec)
TARNIX_RECORD(BackupStorageLocationStatus, TARNIX_FIELDS_BackupStorageLocationStatus)
TARNIX_TOP(BackupStorageLocation, TARNIX_FIELDS_Object)
TARNIX_TOP(BackupStorageLocationList, TARNIX_FIELDS_List)
TARNIX_RECORD(DeleteBackupRequestSpec, TARNIX_FIELDS_DeleteBackupRequestSpec)
TARNIX_RECORD(DeleteBackupRequestStatus, TARNIX_FIELDS_DeleteBackupRequestStatus)
TARNIX_TOP(DeleteBackupRequest, TARNIX_FIELDS_Object)
TARNIX_TOP(VolumeSnapshotClass, TARNIX_FIELDS_VolumeSnapshotClass)

#undef TARNIX_TOP
#undef TARNIX_RECORD
#undef TARNIX_READ_RECORD
#undef TARNIX_DISPATCH_TYPEMETA
#undef TARNIX_DISPATCH

// Reads a whole document into `out` (empty); false when the fast reader refuses it.
template <typename T>
bool FastDecode(ThreadReader& reader, simdjson::padded_string_view text, T& out) {
  try {
    od::document document = reader.parser().iterate(text);
    if (bool(document.is_null())) {
      // Top-level null: nothing may follow.
      return AtEnd(document);
    }
    od::value root = document.get_value();
    ReadValue(root, out);
    return AtEnd(document);
  } catch (const simdjson::simdjson_error&) {
    return false;
  } catch (const Refused&) {
    return false;
  }
}

// The tree decoder's answer for a text the fast reader refused.
template <typename T>
grpc::Status Fallback(std::string_view text, T& out) {
  TARNIX_ASSIGN_OR_RETURN(out, DecodeJSONTree<T>(text));
  return grpc::Status::OK;
}

template <typename T>
grpc::Status Decode(std::string_view text, simdjson::padded_string_view padded, ThreadReader& reader, T& out) {
  bool ok = FastDecode(reader, padded, out);
  reader.Trim();
  if (ok) return grpc::Status::OK;
  out = T{};
  return Fallback(text, out);
}

}  // namespace

template <typename T>
grpc::Status DecodeJSONInto(std::string_view text, T& out) {
  ThreadReader& reader = ThreadReader::Get();
  return Decode(text, reader.Padded(text), reader, out);
}

template <typename T>
grpc::Status DecodeJSONInto(const std::string& text, T& out) {
  ThreadReader& reader = ThreadReader::Get();
  return Decode(text, reader.Padded(text), reader, out);
}

template <typename T>
StatusOr<T> DecodeJSON(std::string_view text) {
  T value{};
  grpc::Status status = DecodeJSONInto(text, value);
  if (!status.ok()) return status;
  return value;
}

template <typename T>
StatusOr<T> DecodeJSON(const std::string& text) {
  T value{};
  grpc::Status status = DecodeJSONInto(text, value);
  if (!status.ok()) return status;
  return value;
}

template <typename T>
bool internal::ReadFast(std::string_view text, T& out) {
  ThreadReader& reader = ThreadReader::Get();
  bool ok = FastDecode(reader, reader.Padded(text), out);
  reader.Trim();
  return ok;
}

#define TARNIX_INSTANTIATE(T)                                    \
  template bool internal::ReadFast<T>(std::string_view, T&);     \
  template StatusOr<T> DecodeJSON<T>(std::string_view);          \
  template StatusOr<T> DecodeJSON<T>(const std::string&);        \
  template grpc::Status DecodeJSONInto<T>(std::string_view, T&); \
  template grpc::Status DecodeJSONInto<T>(const std::string&, T&);
TARNIX_INSTANTIATE(Backup)
TARNIX_INSTANTIATE(BackupList)
TARNIX_INSTANTIATE(Restore)
TARNIX_INSTANTIATE(RestoreList)
TARNIX_INSTANTIATE(Schedule)
TARNIX_INSTANTIATE(ScheduleList)
TARNIX_INSTANTIATE(BackupStorageLocation)
TARNIX_INSTANTIATE(BackupStorageLocationList)
TARNIX_INSTANTIATE(DeleteBackupRequest)
TARNIX_INSTANTIATE(VolumeSnapshotClass)
#undef TARNIX_INSTANTIATE

}  // namespace tarnix::velero
