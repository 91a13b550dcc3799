#include "pkg/velero/json.h"

#include "pkg/velero/fields.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::velero {

using nlohmann::json;

StatusOr<json> ParseJSONObject(std::string_view text) {
  json parsed;
  try {
    parsed = json::parse(text.begin(), text.end());
  } catch (const json::exception& error) {
    return UnknownError("decode JSON: " + JsonErrorText(error));
  }
  if (!parsed.is_object() && !parsed.is_null()) {
    return UnknownError(std::string("decode JSON: expected an object, found ") + parsed.type_name());
  }
  return parsed;
}

namespace {

[[noreturn]] void Mismatch(std::string message) { throw json::type_error::create(302, message, nullptr); }

void RequireObject(const json& j) {
  if (!j.is_object()) Mismatch(std::string("expected an object, found ") + j.type_name());
}

// ---- reading one value ----

void ReadValue(const json& j, std::string& out) {
  if (!j.is_string()) Mismatch(std::string("expected a string, found ") + j.type_name());
  out = j.get_ref<const std::string&>();
}

void ReadValue(const json& j, bool& out) {
  if (!j.is_boolean()) Mismatch(std::string("expected a boolean, found ") + j.type_name());
  out = j.get<bool>();
}

void ReadValue(const json& j, std::int64_t& out) {
  if (j.is_number_unsigned()) {
    auto value = j.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      Mismatch("number " + j.dump() + " overflows a 64-bit integer");
    }
    out = static_cast<std::int64_t>(value);
  } else if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
  } else {
    Mismatch(std::string("expected an integer, found ") + (j.is_number() ? j.dump() : j.type_name()));
  }
}

void ReadValue(const json& j, Duration& out) {
  if (!j.is_string()) Mismatch(std::string("expected a duration text, found ") + j.type_name());
  std::optional<Duration> parsed = ParseDuration(j.get_ref<const std::string&>());
  if (!parsed) Mismatch("invalid duration " + j.dump());
  out = *parsed;
}

void ReadValue(const json& j, Time& out) {
  if (!j.is_string()) Mismatch(std::string("expected an RFC 3339 time, found ") + j.type_name());
  std::optional<Time> parsed = ParseTime(j.get_ref<const std::string&>());
  if (!parsed) Mismatch("invalid RFC 3339 time " + j.dump());
  out = *parsed;
}

template <typename T>
requires requires(const json& j, T& v) { from_json(j, v); }
void ReadValue(const json& j, T& out) { from_json(j, out); }

template <typename T>
void ReadValue(const json& j, std::optional<T>& out) {
  T value{};
  ReadValue(j, value);
  out = std::move(value);
}

template <typename T>
void ReadValue(const json& j, std::vector<T>& out) {
  if (!j.is_array()) Mismatch(std::string("expected an array, found ") + j.type_name());
  out.clear();
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    T& element = out.emplace_back();
    if (j[i].is_null()) continue;
    try {
      ReadValue(j[i], element);
    } catch (const json::exception& error) {
      Mismatch("[" + std::to_string(i) + "]: " + JsonErrorText(error));
    }
  }
}

void ReadValue(const json& j, StringMap& out) {
  if (!j.is_object()) Mismatch(std::string("expected an object, found ") + j.type_name());
  out.clear();
  for (const auto& [key, value] : j.items()) {
    std::string& element = out[key];
    if (value.is_null()) continue;
    if (!value.is_string()) Mismatch(key + ": expected a string, found " + value.type_name());
    element = value.get_ref<const std::string&>();
  }
}

// Reads j[key] into out when present and not null; a mismatch names the key.
template <typename T>
void Read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    ReadValue(*it, out);
  } catch (const json::exception& error) {
    std::string inner = JsonErrorText(error);
    Mismatch(std::string(key) + (!inner.empty() && inner.front() == '[' ? "" : ": ") + inner);
  }
}

// ---- writing one value, left out when empty ----

void Put(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void Put(json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void Put(json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
void Put(json& j, const char* key, const std::optional<bool>& v) {
  if (v) j[key] = *v;
}
void Put(json& j, const char* key, const std::optional<std::int64_t>& v) {
  if (v) j[key] = *v;
}
void Put(json& j, const char* key, Duration v) {
  if (v.count() != 0) j[key] = FormatDuration(v);
}
void Put(json& j, const char* key, const std::optional<Duration>& v) {
  if (v) j[key] = FormatDuration(*v);
}
void Put(json& j, const char* key, const std::optional<Time>& v) {
  if (v) j[key] = FormatTime(*v);
}
void Put(json& j, const char* key, const StringMap& v) {
  if (!v.empty()) j[key] = v;
}
void Put(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
template <typename T>
void Put(json& j, const char* key, const std::vector<T>& v) {
  if (v.empty()) return;
  json array = json::array();
  for (const T& element : v) {
    json item = json::object();
    to_json(item, element);
    array.push_back(std::move(item));
  }
  j[key] = std::move(array);
}
// A record held by value: left out when entirely empty.
template <typename T>
requires requires(json& j, const T& v) { to_json(j, v); }
void Put(json& j, const char* key, const T& v) {
  if (v == T{}) return;
  json item = json::object();
  to_json(item, v);
  j[key] = std::move(item);
}
// A record held by reference: written whenever set, as {} when empty.
template <typename T>
void Put(json& j, const char* key, const std::optional<T>& v) {
  if (!v) return;
  json item = json::object();
  to_json(item, *v);
  j[key] = std::move(item);
}

void PutTypeMeta(json& j, const TypeMeta& v) {
  Put(j, "apiVersion", v.apiVersion);
  Put(j, "kind", v.kind);
}
void ReadTypeMeta(const json& j, TypeMeta& v) {
  Read(j, "apiVersion", v.apiVersion);
  Read(j, "kind", v.kind);
}

}  // namespace

// Every record: to_json starts from an object, from_json requires one.
#define TARNIX_JSON_BEGIN_WRITE(T)    \
  void to_json(json& j, const T& v) { \
    j = json::object();
#define TARNIX_JSON_BEGIN_READ(T)       \
  void from_json(const json& j, T& v) { \
    RequireObject(j);

TARNIX_JSON_BEGIN_WRITE(TypeMeta) PutTypeMeta(j, v);
}
TARNIX_JSON_BEGIN_READ(TypeMeta) ReadTypeMeta(j, v);
}

#define TARNIX_PUT(key, field) Put(j, key, v.field);
#define TARNIX_READ(key, field) Read(j, key, v.field);

#define TARNIX_JSON_RECORD(T, FIELDS)           \
  TARNIX_JSON_BEGIN_WRITE(T) FIELDS(TARNIX_PUT) \
  }                                             \
  TARNIX_JSON_BEGIN_READ(T) FIELDS(TARNIX_READ) \
  }
// Top-level objects and lists also carry apiVersion and kind.
#define TARNIX_JSON_TOP(T, FIELDS)                       \
  TARNIX_JSON_BEGIN_WRITE(T) PutTypeMeta(j, v.typeMeta); \
  FIELDS(TARNIX_PUT)                                     \
  }                                                      \
  TARNIX_JSON_BEGIN_READ(T) ReadTypeMeta(j, v.typeMeta); \
  FIELDS(TARNIX_READ)                                    \
  }

TARNIX_JSON_RECORD(OwnerReference, TARNIX_FIELDS_OwnerReference)
TARNIX_JSON_RECORD(ObjectMeta, TARNIX_FIELDS_ObjectMeta)
TARNIX_JSON_RECORD(ListMeta, TARNIX_FIELDS_ListMeta)
TARNIX_JSON_RECORD(LabelSelectorRequirement, TARNIX_FIELDS_LabelSelectorRequirement)
TARNIX_JSON_RECORD(LabelSelector, TARNIX_FIELDS_LabelSelector)
TARNIX_JSON_RECORD(ExecHook, TARNIX_FIELDS_ExecHook)
TARNIX_JSON_RECORD(BackupResourceHook, TARNIX_FIELDS_BackupResourceHook)
TARNIX_JSON_RECORD(BackupResourceHookSpec, TARNIX_FIELDS_BackupResourceHookSpec)
TARNIX_JSON_RECORD(BackupHooks, TARNIX_FIELDS_BackupHooks)
TARNIX_JSON_RECORD(BackupMetadata, TARNIX_FIELDS_BackupMetadata)
TARNIX_JSON_RECORD(BackupSpec, TARNIX_FIELDS_BackupSpec)
TARNIX_JSON_RECORD(BackupProgress, TARNIX_FIELDS_BackupProgress)
TARNIX_JSON_RECORD(BackupStatus, TARNIX_FIELDS_BackupStatus)
TARNIX_JSON_TOP(Backup, TARNIX_FIELDS_Object)
TARNIX_JSON_TOP(BackupList, TARNIX_FIELDS_List)
TARNIX_JSON_RECORD(ExecRestoreHook, TARNIX_FIELDS_ExecRestoreHook)
TARNIX_JSON_RECORD(RestoreResourceHook, TARNIX_FIELDS_RestoreResourceHook)
TARNIX_JSON_RECORD(RestoreResourceHookSpec, TARNIX_FIELDS_RestoreResourceHookSpec)
TARNIX_JSON_RECORD(RestoreHooks, TARNIX_FIELDS_RestoreHooks)
TARNIX_JSON_RECORD(RestoreStatusSpec, TARNIX_FIELDS_RestoreStatusSpec)
TARNIX_JSON_RECORD(RestoreSpec, TARNIX_FIELDS_RestoreSpec)
TARNIX_JSON_RECORD(RestoreProgress, TARNIX_FIELDS_RestoreProgress)
TARNIX_JSON_RECORD(RestoreStatus, TARNIX_FIELDS_RestoreStatus)
TARNIX_JSON_TOP(Restore, TARNIX_FIELDS_Object)
TARNIX_JSON_TOP(RestoreList, TARNIX_FIELDS_List)
TARNIX_JSON_RECORD(ScheduleSpec, TARNIX_FIELDS_ScheduleSpec)
TARNIX_JSON_RECORD(ScheduleStatus, TARNIX_FIELDS_ScheduleStatus)
TARNIX_JSON_TOP(Schedule, TARNIX_FIELDS_Object)
TARNIX_JSON_TOP(ScheduleList, TARNIX_FIELDS_List)
TARNIX_JSON_RECORD(SecretKeySelector, TARNIX_FIELDS_SecretKeySelector)
TARNIX_JSON_RECORD(ObjectStorageLocation, TARNIX_FIELDS_ObjectStorageLocation)
TARNIX_JSON_RECORD(BackupStorageLocationSpec, TARNIX_FIELDS_BackupStorageLocationSpec)
TARNIX_JSON_RECORD(BackupStorageLocationStatus, TARNIX_FIELDS_BackupStorageLocationStatus)
TARNIX_JSON_TOP(BackupStorageLocation, TARNIX_FIELDS_Object)
TARNIX_JSON_TOP(BackupStorageLocationList, TARNIX_FIELDS_List)
TARNIX_JSON_RECORD(DeleteBackupRequestSpec, TARNIX_FIELDS_DeleteBackupRequestSpec)
TARNIX_JSON_RECORD(DeleteBackupRequestStatus, TARNIX_FIELDS_DeleteBackupRequestStatus)
TARNIX_JSON_TOP(DeleteBackupRequest, TARNIX_FIELDS_Object)
TARNIX_JSON_TOP(VolumeSnapshotClass, TARNIX_FIELDS_VolumeSnapshotClass)

}  // namespace tarnix::velero
