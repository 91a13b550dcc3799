/*
 * Checks a JSON item against the shape of the batch/v1 CronJob type and throws std::runtime_error
 * with a Go-style message at the first value that does not fit. CheckCronJobDecodes hands the item
 * to Check together with a table of types that is built once. Check keeps its own stack of values
 * and expected types, starting with the whole item and pushing the children of each struct, list
 * and map. The item is only read; null values, absent fields and unknown names pass.
 */
#include "velero-plugin-for-ostrel/pkg/restore/cronjob_type.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::restore {
namespace {

using nlohmann::json;

// The shape of one Go type as the JSON decoder sees it.
struct Type {
  // kObject is checked only for being an object, and kQuantity only for being a string or a
  // number; what they contain is not looked at. kStruct, kList and kMap lead on to further types.
  enum Kind { kString, kBool, kInt32, kInt64, kTime, kQuantity, kStruct, kList, kMap, kObject };
  Kind kind;
  std::vector<std::pair<std::string_view, const Type*>> fields;  // kStruct: the JSON names it knows
  const Type* element = nullptr;                                 // kList, kMap
};

std::string TypeName(const Type& type) {
  switch (type.kind) {
    case Type::kString: return "string";
    case Type::kBool: return "bool";
    case Type::kInt32: return "int32";
    case Type::kInt64: return "int64";
    case Type::kTime: return "v1.Time";
    case Type::kQuantity: return "resource.Quantity";
    case Type::kList: return "array";
    // Recursion follows the element types, so labels give map[string]string and limits give
    // map[string]resource.Quantity.
    case Type::kMap: return "map[string]" + TypeName(*type.element);
    case Type::kStruct:
    case Type::kObject: return "object";
  }
  return "object";
}

// An integer JSON number (or a float with no fraction) within [lo, hi].
bool IntegerIn(const json& v, std::int64_t lo, std::int64_t hi) {
  // is_number_integer() is also true for unsigned values, so those are left to the next branch.
  // The parser stores non-negative integers as unsigned and negative ones as signed.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    std::int64_t n = v.get<std::int64_t>();
    return n >= lo && n <= hi;
  }
  // Compares with hi alone: an unsigned value cannot lie below lo, which is negative in both
  // calls. 3000000000 is above 2147483647 and fails for int32; hi must not be negative, or the
  // cast would turn it into a huge limit.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi);
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 3.0 and 1e3 equal their truncated value and pass; 3.5 becomes 3 and fails.
    return std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(lo) && d <= static_cast<double>(hi);
  }
  return false;
}

bool Digits(std::string_view s, size_t from, size_t n) {
  // The range is checked before any character is read, so a caller may ask for digits past the end
  // and get false.
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// "2006-01-02T15:04:05Z07:00" with an optional fraction of a second, as Kubernetes times are written.
bool IsRFC3339(std::string_view s) {
  // The length test stands before the first direct index. The shortest valid form,
  // 2024-01-02T03:04:05Z, has 20 characters, so s[0] to s[19] exist from there on.
  if (!Digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2) ||
      (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' ||
      !Digits(s, 17, 2)) {
    return false;
  }
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  // In 2024-01-02T03:04:05.123+02:00 the fraction ends at i = 23 and the offset takes 6 more
  // characters, which gives the full length of 29. A Z must be the last character; anything after
  // it fails.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  // The length is compared first, which keeps s[i] inside the text when the fraction runs to its
  // end.
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && Digits(s, i + 1, 2) && s[i + 3] == ':' &&
         Digits(s, i + 4, 2);
}

[[noreturn]] void Mismatch(const json& v, const std::string& path, const Type& type) {
  // The path begins with a dot or is empty, so a string in suspend reads "json: cannot unmarshal
  // string into Go struct field CronJob.spec.suspend of type bool".
  throw std::runtime_error(std::string("json: cannot unmarshal ") + JsonKind(v) + " into Go struct field CronJob" +
                           path + " of type " + TypeName(type));
}

// Checks iteratively: the item's depth is bounded by the caller, but the walk needs no recursion.
void Check(const json& root, const Type& root_type) {
  struct Pending {
    // Both pointers lead into the caller's item and type table, which must not change during the
    // walk. path is the chain of field names so far, such as .spec.jobTemplate.
    const json* value;
    const Type* type;
    std::string path;
  };
  std::vector<Pending> pending = {{&root, &root_type, ""}};
  while (!pending.empty()) {
    // Moved out of the vector before anything is pushed, since a push may reallocate it. v and
    // type refer to the item and the table and not to the vector, so they stay valid.
    Pending p = std::move(pending.back());
    pending.pop_back();
    const json& v = *p.value;
    const Type& type = *p.type;
    if (v.is_null()) continue;  // null decodes as the zero value
    switch (type.kind) {
      case Type::kString:
        if (!v.is_string()) Mismatch(v, p.path, type);
        break;
      case Type::kBool:
        if (!v.is_boolean()) Mismatch(v, p.path, type);
        break;
      case Type::kInt32:
        // Two different errors: a value that is no number names its JSON kind, while a number that
        // does not fit is quoted, as in "cannot unmarshal number 3000000000 into".
        if (!v.is_number()) Mismatch(v, p.path, type);
        if (!IntegerIn(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())) {
          throw std::runtime_error("json: cannot unmarshal number " + v.dump() + " into Go struct field CronJob" +
                                   p.path + " of type int32");
        }
        break;
      case Type::kInt64:
        if (!v.is_number()) Mismatch(v, p.path, type);
        if (!IntegerIn(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())) {
          throw std::runtime_error("json: cannot unmarshal number " + v.dump() + " into Go struct field CronJob" +
                                   p.path + " of type int64");
        }
        break;
      case Type::kTime:
        if (!v.is_string()) Mismatch(v, p.path, type);
        // An empty string passes without a look at the layout.
        if (!v.get_ref<const std::string&>().empty() && !IsRFC3339(v.get_ref<const std::string&>())) {
          throw std::runtime_error("parsing time " + v.dump() + " as \"2006-01-02T15:04:05Z07:00\" at CronJob" +
                                   p.path + ": not an RFC 3339 time");
        }
        break;
      case Type::kQuantity:
        if (!v.is_string() && !v.is_number()) Mismatch(v, p.path, type);
        break;
      case Type::kObject:
        if (!v.is_object()) Mismatch(v, p.path, type);
        break;
      case Type::kList:
        if (!v.is_array()) Mismatch(v, p.path, type);
        // Pushed backwards so that the first element is popped first. Elements inherit the list's
        // path without an index: a bad image in any container is reported at a path ending in
        // .containers.image.
        for (auto it = v.rbegin(); it != v.rend(); ++it) pending.push_back({&*it, type.element, p.path});
        break;
      case Type::kMap:
        if (!v.is_object()) Mismatch(v, p.path, type);
        // Values inherit the map's path without their key. They are pushed in iteration order, so
        // the last one is checked first.
        for (const auto& [key, element] : v.items()) pending.push_back({&element, type.element, p.path});
        break;
      case Type::kStruct:
        if (!v.is_object()) Mismatch(v, p.path, type);
        // Pushed backwards, so that the first field in declaration order is checked first.
        for (auto field = type.fields.rbegin(); field != type.fields.rend(); ++field) {
          // The lookup goes from the known fields to the item, so an absent field is skipped and a
          // name the type does not list is never visited.
          auto it = v.find(std::string(field->first));
          if (it != v.end()) pending.push_back({&*it, field->second, p.path + "." + std::string(field->first)});
        }
        break;
    }
  }
}

// The batch/v1 CronJob type, built once.
struct CronJobTypes {
  // Later entries hold the addresses of earlier ones in the same object. Copying or moving a
  // CronJobTypes would leave the copy pointing into the old object.
  Type string{Type::kString, {}, nullptr};
  Type boolean{Type::kBool, {}, nullptr};
  Type int32{Type::kInt32, {}, nullptr};
  Type int64{Type::kInt64, {}, nullptr};
  Type time{Type::kTime, {}, nullptr};
  Type quantity{Type::kQuantity, {}, nullptr};
  Type object{Type::kObject, {}, nullptr};
  Type strings{Type::kList, {}, &string};
  Type objects{Type::kList, {}, &object};
  Type string_map{Type::kMap, {}, &string};
  Type resource_list{Type::kMap, {}, &quantity};

  Type owner_reference{Type::kStruct,
                       {{"apiVersion", &string},
                        {"kind", &string},
                        {"name", &string},
                        {"uid", &string},
                        {"controller", &boolean},
                        {"blockOwnerDeletion", &boolean}}};
  Type owner_references{Type::kList, {}, &owner_reference};
  Type managed_fields_entry{Type::kStruct,
                            {{"manager", &string},
                             {"operation", &string},
                             {"apiVersion", &string},
                             {"time", &time},
                             {"fieldsType", &string},
                             {"fieldsV1", &object},
                             {"subresource", &string}}};
  Type managed_fields{Type::kList, {}, &managed_fields_entry};
  // Shared by the CronJob itself, its job template and its pod template, so a change here affects
  // all three.
  Type object_meta{Type::kStruct,
                   {{"name", &string},
                    {"generateName", &string},
                    {"namespace", &string},
                    {"selfLink", &string},
                    {"uid", &string},
                    {"resourceVersion", &string},
                    {"generation", &int64},
                    {"creationTimestamp", &time},
                    {"deletionTimestamp", &time},
                    {"deletionGracePeriodSeconds", &int64},
                    {"labels", &string_map},
                    {"annotations", &string_map},
                    {"ownerReferences", &owner_references},
                    {"finalizers", &strings},
                    {"managedFields", &managed_fields}}};

  Type selector_requirement{Type::kStruct, {{"key", &string}, {"operator", &string}, {"values", &strings}}};
  Type selector_requirements{Type::kList, {}, &selector_requirement};
  Type label_selector{Type::kStruct, {{"matchLabels", &string_map}, {"matchExpressions", &selector_requirements}}};

  Type env_var{Type::kStruct, {{"name", &string}, {"value", &string}, {"valueFrom", &object}}};
  Type env_vars{Type::kList, {}, &env_var};
  Type container_port{
      Type::kStruct,
      {{"name", &string}, {"hostPort", &int32}, {"containerPort", &int32}, {"protocol", &string}, {"hostIP", &string}}};
  Type container_ports{Type::kList, {}, &container_port};
  Type resources{Type::kStruct, {{"limits", &resource_list}, {"requests", &resource_list}, {"claims", &objects}}};
  // Probes, lifecycle and security context are plain objects here, so their contents are not
  // examined, whereas a string in stdin is reported.
  Type container{Type::kStruct,
                 {{"name", &string},
                  {"image", &string},
                  {"command", &strings},
                  {"args", &strings},
                  {"workingDir", &string},
                  {"ports", &container_ports},
                  {"envFrom", &objects},
                  {"env", &env_vars},
                  {"resources", &resources},
                  {"resizePolicy", &objects},
                  {"restartPolicy", &string},
                  {"volumeMounts", &objects},
                  {"volumeDevices", &objects},
                  {"livenessProbe", &object},
                  {"readinessProbe", &object},
                  {"startupProbe", &object},
                  {"lifecycle", &object},
                  {"terminationMessagePath", &string},
                  {"terminationMessagePolicy", &string},
                  {"imagePullPolicy", &string},
                  {"securityContext", &object},
                  {"stdin", &boolean},
                  {"stdinOnce", &boolean},
                  {"tty", &boolean}}};
  // Serves both containers and initContainers; ephemeralContainers uses the looser list of
  // objects.
  Type containers{Type::kList, {}, &container};
  Type pod_spec{Type::kStruct,
                {{"volumes", &objects},
                 {"initContainers", &containers},
                 {"containers", &containers},
                 {"ephemeralContainers", &objects},
                 {"restartPolicy", &string},
                 {"terminationGracePeriodSeconds", &int64},
                 {"activeDeadlineSeconds", &int64},
                 {"dnsPolicy", &string},
                 {"nodeSelector", &string_map},
                 {"serviceAccountName", &string},
                 {"serviceAccount", &string},
                 {"automountServiceAccountToken", &boolean},
                 {"nodeName", &string},
                 {"hostNetwork", &boolean},
                 {"hostPID", &boolean},
                 {"hostIPC", &boolean},
                 {"shareProcessNamespace", &boolean},
                 {"securityContext", &object},
                 {"imagePullSecrets", &objects},
                 {"hostname", &string},
                 {"subdomain", &string},
                 {"affinity", &object},
                 {"schedulerName", &string},
                 {"tolerations", &objects},
                 {"hostAliases", &objects},
                 {"priorityClassName", &string},
                 {"priority", &int32},
                 {"dnsConfig", &object},
                 {"readinessGates", &objects},
                 {"runtimeClassName", &string},
                 {"enableServiceLinks", &boolean},
                 {"preemptionPolicy", &string},
                 {"overhead", &resource_list},
                 {"topologySpreadConstraints", &objects},
                 {"setHostnameAsFQDN", &boolean},
                 {"os", &object},
                 {"hostUsers", &boolean},
                 {"schedulingGates", &objects},
                 {"resourceClaims", &objects}}};
  Type pod_template{Type::kStruct, {{"metadata", &object_meta}, {"spec", &pod_spec}}};
  // backoffLimit 6 passes and "6" fails: numbers are not read from strings.
  Type job_spec{Type::kStruct,
                {{"parallelism", &int32},
                 {"completions", &int32},
                 {"activeDeadlineSeconds", &int64},
                 {"podFailurePolicy", &object},
                 {"successPolicy", &object},
                 {"backoffLimit", &int32},
                 {"backoffLimitPerIndex", &int32},
                 {"maxFailedIndexes", &int32},
                 {"selector", &label_selector},
                 {"manualSelector", &boolean},
                 {"template", &pod_template},
                 {"ttlSecondsAfterFinished", &int32},
                 {"completionMode", &string},
                 {"suspend", &boolean},
                 {"podReplacementPolicy", &string},
                 {"managedBy", &string}}};
  Type job_template{Type::kStruct, {{"metadata", &object_meta}, {"spec", &job_spec}}};
  Type cron_job_spec{Type::kStruct,
                     {{"schedule", &string},
                      {"timeZone", &string},
                      {"startingDeadlineSeconds", &int64},
                      {"concurrencyPolicy", &string},
                      {"suspend", &boolean},
                      {"jobTemplate", &job_template},
                      {"successfulJobsHistoryLimit", &int32},
                      {"failedJobsHistoryLimit", &int32}}};
  Type object_reference{Type::kStruct,
                        {{"kind", &string},
                         {"namespace", &string},
                         {"name", &string},
                         {"uid", &string},
                         {"apiVersion", &string},
                         {"resourceVersion", &string},
                         {"fieldPath", &string}}};
  Type object_references{Type::kList, {}, &object_reference};
  Type cron_job_status{Type::kStruct,
                       {{"active", &object_references}, {"lastScheduleTime", &time}, {"lastSuccessfulTime", &time}}};
  // The order of fields decides which error is reported: the walk finishes metadata, with all it
  // contains, before it starts on spec, so a bad label is reported ahead of a bad schedule.
  Type cron_job{Type::kStruct,
                {{"apiVersion", &string},
                 {"kind", &string},
                 {"metadata", &object_meta},
                 {"spec", &cron_job_spec},
                 {"status", &cron_job_status}}};
};

}  // namespace

const char* JsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "null";
  }
}

void CheckCronJobDecodes(const json& item) {
  // Static initialization runs once even if several threads arrive together. The object is never
  // deleted, so its address, and the pointers inside it, stay valid until the process ends.
  static const CronJobTypes* types = new CronJobTypes();  // immutable once built
  Check(item, types->cron_job);
}

}  // namespace ostrel::restore
