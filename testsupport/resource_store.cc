/*
 * Keeps JSON objects of several clusters in one ordered map and imitates the API server's
 * bookkeeping on them: names, uids, resource versions and conflict errors. Each object sits under
 * a key of cluster, type, namespace and name, where cluster-scoped types use an empty namespace.
 * Writes draw resource versions from a single counter shared by all clusters. The public
 * operations lock mu_ themselves, so Put, which is built from them, holds no lock. FilterObjects
 * and SortObjects work on lists already copied out of the store and need no lock.
 */
#include "testsupport/resource_store.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

#include "testsupport/label_selector.h"

namespace tarnix::testsupport {
namespace {

using nlohmann::json;

grpc::Status Status(grpc::StatusCode code, std::string message) { return grpc::Status(code, std::move(message)); }

std::string NowRFC3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // UTC in whole seconds with fixed-width fields, so that comparing two such texts also compares
  // their times.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string RandomSuffix(size_t n) {
  static const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
  // One generator per thread, so no lock is needed around it.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Both bounds are inclusive and the alphabet has 27 characters; changing its length means
  // changing the 26.
  std::uniform_int_distribution<int> pick(0, 26);
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(alphabet[pick(rng)]);
  return out;
}

// "apps/v1" for a named group, plain "v1" for the core group, whose group is empty.
std::string ApiVersion(const ResourceType& t) { return t.group.empty() ? t.version : t.group + "/" + t.version; }

// Checks the type at every level, so a missing or oddly typed metadata or key gives "" instead of
// an exception.
std::string MetaString(const json& obj, const char* key) {
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return "";
  auto it = meta->find(key);
  return it != meta->end() && it->is_string() ? it->get<std::string>() : "";
}

std::map<std::string, std::string> Labels(const json& obj) {
  std::map<std::string, std::string> out;
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return out;
  auto it = meta->find("labels");
  if (it == meta->end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    // Labels whose value is not a string are left out, so to a selector they look absent.
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// The value at a dotted path ("status.phase") as text; "" when absent.
std::string FieldValue(const json& obj, const std::string& path) {
  const json* cur = &obj;
  size_t start = 0;
  // Each turn goes down one level: for "status.phase" it finds "status", moves start to 7 and then
  // finds "phase", where no further dot ends the loop. Meeting a non-object on the way gives "".
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur->is_object()) return "";
    auto it = cur->find(part);
    if (it == cur->end()) return "";
    cur = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  // Numbers and booleans become their JSON text, so a selector "spec.replicas=1" matches the
  // number 1.
  return cur->dump();
}

}  // namespace

ResourceStore::ResourceStore() {
  for (const auto& t : std::vector<ResourceType>{
           {"", "v1", "namespaces", "Namespace", false},
           {"", "v1", "secrets", "Secret", true},
           {"", "v1", "configmaps", "ConfigMap", true},
           {"apps", "v1", "deployments", "Deployment", true},
           {"apps", "v1", "daemonsets", "DaemonSet", true},
           {"velero.io", "v1", "backups", "Backup", true},
           {"velero.io", "v1", "restores", "Restore", true},
           {"velero.io", "v1", "schedules", "Schedule", true},
           {"velero.io", "v1", "backupstoragelocations", "BackupStorageLocation", true},
           {"velero.io", "v1", "deletebackuprequests", "DeleteBackupRequest", true},
           {"snapshot.storage.k8s.io", "v1", "volumesnapshotclasses", "VolumeSnapshotClass", false},
       }) {
    types_.push_back(t);
  }
}

std::string ResourceStore::GVR(const ResourceType& type) {
  // This text is part of every object key, for example "apps/v1/deployments" or, for the core
  // group, "/v1/secrets".
  return type.group + "/" + type.version + "/" + type.resource;
}

void ResourceStore::RegisterType(const ResourceType& type) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : types_) {
    if (t.group == type.group && t.version == type.version && t.resource == type.resource) {
      // A type registered again replaces the old entry. Objects stored earlier stay reachable as
      // long as its namespaced flag is the same, since their keys hold only group, version and
      // resource.
      t = type;
      return;
    }
  }
  types_.push_back(type);
}

std::vector<ResourceType> ResourceStore::Types() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy, so the caller can walk it while other threads register types.
  return types_;
}

std::optional<ResourceType> ResourceStore::FindType(const std::string& group, const std::string& version,
                                                    const std::string& resource) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& t : types_) {
    if (t.group == group && t.version == version && t.resource == resource) return t;
  }
  return std::nullopt;
}

std::optional<ResourceType> ResourceStore::FindTypeByKind(const std::string& apiVersion,
                                                          const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& t : types_) {
    if (ApiVersion(t) == apiVersion && t.kind == kind) return t;
  }
  return std::nullopt;
}

void ResourceStore::AddCluster(const FakeCluster& cluster) {
  std::lock_guard<std::mutex> lock(mu_);
  // Adding a cluster under a known name replaces its description and leaves its objects alone.
  clusters_[cluster.name] = cluster;
}

std::vector<FakeCluster> ResourceStore::Clusters() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FakeCluster> out;
  for (const auto& [name, c] : clusters_) out.push_back(c);
  return out;
}

bool ResourceStore::HasCluster(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return clusters_.count(name) != 0;
}

std::string ResourceStore::NotFoundText(const ResourceType& type, const std::string& name) {
  // Gives the API server's form, such as: backups.velero.io "b1" not found. The core group adds no
  // suffix to the resource.
  return type.resource + (type.group.empty() ? "" : "." + type.group) + " \"" + name + "\" not found";
}

StatusOr<json> ResourceStore::Create(const std::string& cluster, const ResourceType& type, const std::string& ns,
                                     json object) {
  if (!object.is_object()) return Status(grpc::StatusCode::INVALID_ARGUMENT, "object is not a JSON object");
  // On a missing member operator[] inserts null, which is not an object either, so a missing and a
  // malformed metadata both become {}.
  if (!object["metadata"].is_object()) object["metadata"] = json::object();
  // The reference stays valid when apiVersion and kind are added below, because nlohmann::json
  // keeps object members in a std::map.
  json& meta = object["metadata"];
  // The ns argument wins over the namespace in the object; with neither, a namespaced object goes
  // to "default". The result is written back to metadata so that the object agrees with its key.
  std::string namespace_name = type.namespaced ? (ns.empty() ? MetaString(object, "namespace") : ns) : "";
  if (type.namespaced && namespace_name.empty()) namespace_name = "default";
  if (type.namespaced) {
    meta["namespace"] = namespace_name;
  } else {
    meta.erase("namespace");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!clusters_.count(cluster)) return Status(grpc::StatusCode::NOT_FOUND, "cluster \"" + cluster + "\" not found");
  std::string name = meta.value("name", "");
  if (name.empty()) {
    std::string prefix = meta.value("generateName", "");
    if (prefix.empty()) {
      return Status(grpc::StatusCode::INVALID_ARGUMENT,
                    type.kind + " \"\" is invalid: metadata.name: Required value: name or generateName is required");
    }
    // The lock is held from this check to the insertion, so a generated name that is free here
    // cannot be taken by another thread in between.
    do {
      name = prefix + RandomSuffix(5);
    } while (objects_.count({cluster, GVR(type), namespace_name, name}));
    meta["name"] = name;
  }
  Key key{cluster, GVR(type), namespace_name, name};
  if (objects_.count(key)) {
    return Status(grpc::StatusCode::ALREADY_EXISTS,
                  type.resource + (type.group.empty() ? "" : "." + type.group) + " \"" + name + "\" already exists");
  }
  object["apiVersion"] = ApiVersion(type);
  object["kind"] = type.kind;
  // The uid uses the counter before it advances: at 7 the object gets a uid starting "uid-7-" and
  // resourceVersion "7", and the next write gets "8".
  meta["uid"] = "uid-" + std::to_string(next_version_) + "-" + RandomSuffix(8);
  meta["resourceVersion"] = std::to_string(next_version_++);
  // A creation time given as a string is kept, so callers can store objects with chosen ages.
  if (!meta.contains("creationTimestamp") || !meta["creationTimestamp"].is_string()) {
    meta["creationTimestamp"] = NowRFC3339();
  }
  objects_[key] = object;
  return object;
}

StatusOr<json> ResourceStore::Update(const std::string& cluster, const ResourceType& type, const std::string& ns,
                                     json object) {
  if (!object.is_object()) return Status(grpc::StatusCode::INVALID_ARGUMENT, "object is not a JSON object");
  std::string name = MetaString(object, "name");
  // Chooses the namespace as Create does, but without falling back to "default".
  std::string namespace_name = type.namespaced ? (ns.empty() ? MetaString(object, "namespace") : ns) : "";
  std::lock_guard<std::mutex> lock(mu_);
  if (!clusters_.count(cluster)) return Status(grpc::StatusCode::NOT_FOUND, "cluster \"" + cluster + "\" not found");
  auto it = objects_.find({cluster, GVR(type), namespace_name, name});
  if (it == objects_.end()) return Status(grpc::StatusCode::NOT_FOUND, NotFoundText(type, name));
  std::string given = MetaString(object, "resourceVersion");
  std::string stored = MetaString(it->second, "resourceVersion");
  // Optimistic locking: with "7" stored, an update carrying "5" is refused, while one without a
  // resourceVersion overwrites whatever is there.
  if (!given.empty() && given != stored) {
    return Status(grpc::StatusCode::ABORTED,
                  "Operation cannot be fulfilled on " + type.resource + (type.group.empty() ? "" : "." + type.group) +
                      " \"" + name +
                      "\": the object has been modified; please apply your changes to the latest "
                      "version and try again");
  }
  json& meta = object["metadata"];
  // The uid and creation time come from the stored object, so an update cannot change them. This
  // must happen before it->second is replaced.
  meta["uid"] = it->second["metadata"]["uid"];
  meta["creationTimestamp"] = it->second["metadata"]["creationTimestamp"];
  if (type.namespaced) meta["namespace"] = namespace_name;
  meta["resourceVersion"] = std::to_string(next_version_++);
  object["apiVersion"] = ApiVersion(type);
  object["kind"] = type.kind;
  it->second = object;
  return object;
}

StatusOr<json> ResourceStore::Patch(const std::string& cluster, const ResourceType& type, const std::string& ns,
                                    const std::string& name, const json& patch, bool json_patch) {
  std::string namespace_name = type.namespaced ? ns : "";
  std::lock_guard<std::mutex> lock(mu_);
  if (!clusters_.count(cluster)) return Status(grpc::StatusCode::NOT_FOUND, "cluster \"" + cluster + "\" not found");
  auto it = objects_.find({cluster, GVR(type), namespace_name, name});
  if (it == objects_.end()) return Status(grpc::StatusCode::NOT_FOUND, NotFoundText(type, name));
  // The patch is applied to a separate value, so one that fails halfway leaves the stored object
  // as it was.
  json result;
  try {
    if (json_patch) {
      // A JSON Patch is a list of operations, and a failing one, such as a "test" that does not
      // hold, throws. A merge patch is a partial object in which null removes a member:
      // {"spec":{"paused":null}} drops spec.paused.
      result = it->second.patch(patch);
    } else {
      result = it->second;
      result.merge_patch(patch);
    }
  } catch (const json::exception& e) {
    return Status(grpc::StatusCode::INVALID_ARGUMENT, std::string("the server rejected our request due to an error "
                                                                  "in our request: ") +
                                                          e.what());
  }
  // Set after the patch, so a resourceVersion in the patch itself has no effect.
  result["metadata"]["resourceVersion"] = std::to_string(next_version_++);
  it->second = result;
  return result;
}

StatusOr<json> ResourceStore::Get(const std::string& cluster, const ResourceType& type, const std::string& ns,
                                  const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!clusters_.count(cluster)) return Status(grpc::StatusCode::NOT_FOUND, "cluster \"" + cluster + "\" not found");
  // For cluster-scoped types ns is ignored, matching the empty namespace under which Create stored
  // them.
  auto it = objects_.find({cluster, GVR(type), type.namespaced ? ns : "", name});
  if (it == objects_.end()) return Status(grpc::StatusCode::NOT_FOUND, NotFoundText(type, name));
  return it->second;
}

grpc::Status ResourceStore::Delete(const std::string& cluster, const ResourceType& type, const std::string& ns,
                                   const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!clusters_.count(cluster)) return Status(grpc::StatusCode::NOT_FOUND, "cluster \"" + cluster + "\" not found");
  // erase returns the number of entries removed, so the lookup and the removal are one step.
  if (objects_.erase({cluster, GVR(type), type.namespaced ? ns : "", name}) == 0) {
    return Status(grpc::StatusCode::NOT_FOUND, NotFoundText(type, name));
  }
  return grpc::Status::OK;
}

StatusOr<std::vector<json>> ResourceStore::List(const std::string& cluster, const ResourceType& type,
                                                const std::string& ns) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!clusters_.count(cluster)) return Status(grpc::StatusCode::NOT_FOUND, "cluster \"" + cluster + "\" not found");
  std::vector<json> out;
  std::string gvr = GVR(type);
  // Keys sort by cluster, type, namespace and name, and "" sorts before all other text, so this
  // starts at the first object of the type. The objects of one type are adjacent, which lets the
  // loop stop at the first foreign key. Results come out by namespace, then name.
  for (auto it = objects_.lower_bound({cluster, gvr, "", ""}); it != objects_.end(); ++it) {
    const auto& [c, g, n, name] = it->first;
    if (c != cluster || g != gvr) break;
    // An empty ns lists all namespaces; for cluster-scoped types ns is ignored.
    if (!ns.empty() && type.namespaced && n != ns) continue;
    out.push_back(it->second);
  }
  return out;
}

grpc::Status ResourceStore::Put(const std::string& cluster, json object) {
  std::string apiVersion = object.value("apiVersion", "");
  std::string kind = object.value("kind", "");
  // This call and the ones below lock mu_ themselves; holding the lock here would deadlock, as
  // std::mutex is not recursive.
  auto type = FindTypeByKind(apiVersion, kind);
  if (!type) return Status(grpc::StatusCode::INVALID_ARGUMENT, "no resource type for " + apiVersion + " " + kind);
  std::string ns = MetaString(object, "namespace");
  auto existing = Get(cluster, *type, ns, MetaString(object, "name"));
  if (existing.ok()) {
    // Without a resourceVersion Update skips its conflict check, so Put replaces the stored object
    // whatever version the caller had.
    if (object["metadata"].is_object()) object["metadata"].erase("resourceVersion");
    auto updated = Update(cluster, *type, ns, std::move(object));
    return updated.ok() ? grpc::Status::OK : updated.status();
  }
  auto created = Create(cluster, *type, ns, std::move(object));
  return created.ok() ? grpc::Status::OK : created.status();
}

StatusOr<std::vector<json>> FilterObjects(std::vector<json> items, const std::string& label_selector,
                                          const std::string& field_selector,
                                          const std::vector<std::string>& fuzzy_names) {
  // A selector that does not parse ends the call here with its error. An empty selector has no
  // requirements and lets every object through.
  TARNIX_ASSIGN_OR_RETURN(auto labels, Selector::Parse(label_selector));
  TARNIX_ASSIGN_OR_RETURN(auto fields, Selector::Parse(field_selector));
  for (const auto& r : fields.requirements()) {
    // Checked before any item is looked at, so an unsupported operator is reported even for an
    // empty list. It also guarantees the values[0] read below.
    if (r.operator_ != "=" && r.operator_ != "==" && r.operator_ != "!=") {
      return Status(grpc::StatusCode::INVALID_ARGUMENT,
                    "field selector \"" + field_selector + "\": only =, == and != are supported");
    }
  }
  std::vector<json> out;
  for (auto& item : items) {
    if (!labels.Matches(Labels(item))) continue;
    bool ok = true;
    for (const auto& r : fields.requirements()) {
      bool equal = FieldValue(item, r.key) == r.values[0];
      // The item fails when "!=" meets an equal value or "=" an unequal one. An absent field
      // counts as "", so "status.phase!=Failed" keeps an object that has no status.
      if ((r.operator_ == "!=") == equal) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    std::string name = MetaString(item, "name");
    for (const auto& fuzzy : fuzzy_names) {
      // Every entry must occur somewhere in the name: "ly" and "back" both fit "daily-backup", but
      // adding "week" drops it. An empty list drops nothing.
      if (name.find(fuzzy) == std::string::npos) ok = false;
    }
    if (ok) out.push_back(std::move(item));
  }
  return out;
}

void SortObjects(std::vector<json>& items, const std::string& field, bool desc) {
  auto key = [&field](const json& obj) -> std::string {
    if (field == "created_at" || field == "creationTimestamp") return MetaString(obj, "creationTimestamp");
    if (field == "namespace") return MetaString(obj, "namespace");
    if (field == "state") return FieldValue(obj, "status.phase");
    // Any other field, including an empty one, sorts by name.
    return MetaString(obj, "name");
  };
  std::stable_sort(items.begin(), items.end(), [&](const json& a, const json& b) {
    std::string ka = key(a), kb = key(b);
    // Descending order swaps the comparison instead of negating it: a negated "<" would call equal
    // keys smaller than each other, which std::stable_sort does not allow.
    if (ka != kb) return desc ? ka > kb : ka < kb;
    // Ties go by name in the same direction. Objects equal in both, such as those of one name in
    // two namespaces, keep their incoming order.
    return desc ? MetaString(a, "name") > MetaString(b, "name") : MetaString(a, "name") < MetaString(b, "name");
  });
}

}  // namespace tarnix::testsupport
