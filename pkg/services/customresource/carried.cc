/*
 * Merges an update into a stored JSON document under a tree of rules that names the fields an
 * update may change. Merge dispatches on the rule type and recurses through records and lists; a
 * null pointer going in and nullopt coming out both mean that a field is absent. Listed fields
 * follow the update, while unlisted ones stay as stored, because a record starts as a copy of the
 * stored object. The functions at the end build the rule trees for Velero objects, sharing
 * subtrees between them.
 */
#include "pkg/services/customresource/carried.h"

#include <optional>

namespace tarnix::services::customresource {

namespace {

using nlohmann::json;

// The value under `key`, or null when absent or JSON null.
const json* Field(const json* object, const std::string& key) {
  // Treating JSON null as absent means that an update sending null for a field acts just like one
  // that omits it.
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  if (it == object->end() || it->is_null()) return nullptr;
  return &*it;
}

// Missing and non-text values both become "", so two elements that both lack a name count as
// having equal names in Pair.
std::string TextOf(const json& object, const char* key) {
  const json* value = Field(&object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The merged value, or nullopt when the field is to be absent.
std::optional<json> Merge(const json* stored, const json* update, const FieldRule& rule);

// A null `update` does not stop the recursion: listed children are still visited with no update
// value, so they are removed or kept by their own rules.
std::optional<json> MergeRecord(const json* stored, const json* update, const FieldRule& rule) {
  if (update != nullptr && !update->is_object()) return *update;
  // Starting from the stored object is what preserves unlisted fields. Starting from the update
  // would lose them and let unlisted update fields in.
  json out = stored != nullptr && stored->is_object() ? *stored : json::object();
  for (const auto& [key, child] : rule.fields) {
    std::optional<json> value = Merge(Field(stored, key), Field(update, key), *child);
    if (value.has_value()) {
      out[key] = std::move(*value);
    } else {
      // Removes the value copied from `stored`. With stored {bucket: b, caCert: x}, a rule listing
      // bucket and prefix, and an update {prefix: p}, the result is {caCert: x, prefix: p}.
      out.erase(key);
    }
  }
  // A record the update omits disappears only if nothing unlisted remains in it; an explicit empty
  // object in the update is kept as an empty object.
  if (update == nullptr && out.empty()) return std::nullopt;
  return out;
}

// Finds the stored element that `element` continues and marks it in `used`, so no stored element
// is merged into two results. `used` must be as long as the stored array.
const json* Pair(const json* stored, const json& element, std::size_t index, PairBy by, std::vector<bool>& used) {
  if (stored == nullptr || !stored->is_array()) return nullptr;
  switch (by) {
    case PairBy::kIndex:
    case PairBy::kIndexAndName: {
      if (index >= stored->size() || used[index]) return nullptr;
      const json& candidate = (*stored)[index];
      // Position and name must both agree. With stored [a, b] and update [b, a] neither pairs, so
      // both are taken from the update alone.
      if (by == PairBy::kIndexAndName && TextOf(candidate, "name") != TextOf(element, "name")) return nullptr;
      used[index] = true;
      return &candidate;
    }
    case PairBy::kKindAndName: {
      const std::string kind = TextOf(element, "kind"), name = TextOf(element, "name");
      // Takes the first unused match, so order does not matter and duplicates of one kind and name
      // pair up in sequence.
      for (std::size_t i = 0; i < stored->size(); ++i) {
        const json& candidate = (*stored)[i];
        if (!used[i] && TextOf(candidate, "kind") == kind && TextOf(candidate, "name") == name) {
          used[i] = true;
          return &candidate;
        }
      }
      return nullptr;
    }
  }
  return nullptr;
}

// The result has the length and order of the update; stored elements without a partner are
// dropped. An omitted list is removed, whereas an empty one is stored as an empty list.
std::optional<json> MergeList(const json* stored, const json* update, const FieldRule& rule) {
  if (update == nullptr) return std::nullopt;
  if (!update->is_array()) return *update;
  std::vector<bool> used(stored != nullptr && stored->is_array() ? stored->size() : 0, false);
  json out = json::array();
  for (std::size_t i = 0; i < update->size(); ++i) {
    const json& element = (*update)[i];
    const json* partner = Pair(stored, element, i, rule.pair_by, used);
    // Without a partner there are no unlisted fields to rescue, and a non-object element has no
    // fields to merge, so it is copied as it is.
    if (partner == nullptr || !element.is_object()) {
      out.push_back(element);
      continue;
    }
    std::optional<json> merged = Merge(partner, &element, *rule.element);
    out.push_back(merged.has_value() ? std::move(*merged) : json::object());
  }
  return out;
}

std::optional<json> Merge(const json* stored, const json* update, const FieldRule& rule) {
  switch (rule.type) {
    case FieldRule::Type::kRecord: return MergeRecord(stored, update, rule);
    case FieldRule::Type::kList: return MergeList(stored, update, rule);
    case FieldRule::Type::kLeaf: break;
  }
  if (update != nullptr) return *update;
  // Reached only when the update lacks the field; an ordinary leaf then falls through to nullopt
  // and the caller erases it.
  if (rule.keep_if_absent && stored != nullptr) return *stored;
  return std::nullopt;
}

}  // namespace

// One shared instance serves all plain leaves, as the default rule holds nothing specific to a
// field.
Rule Leaf() {
  static const Rule leaf = std::make_shared<const FieldRule>();
  return leaf;
}

Rule KeepIfAbsent() {
  auto rule = std::make_shared<FieldRule>();
  rule->keep_if_absent = true;
  return rule;
}

Rule Record(std::vector<std::pair<std::string, Rule>> fields) {
  auto rule = std::make_shared<FieldRule>();
  rule->type = FieldRule::Type::kRecord;
  rule->fields = std::move(fields);
  return rule;
}

Rule List(Rule element, PairBy pair_by) {
  auto rule = std::make_shared<FieldRule>();
  rule->type = FieldRule::Type::kList;
  rule->element = std::move(element);
  rule->pair_by = pair_by;
  return rule;
}

nlohmann::json MergeCarried(const nlohmann::json& stored, const nlohmann::json& update, const FieldRule& rule) {
  std::optional<json> merged = Merge(&stored, &update, rule);
  return merged.has_value() ? std::move(*merged) : json::object();
}

Rule MetadataRule() {
  // Labels and annotations are leaves, so each map is replaced as a whole and omitting it clears
  // it. An absent resourceVersion takes the stored one. Owner references pair by kind and name,
  // which lets unlisted entries such as a uid survive reordering.
  static const Rule rule = Record({
      {"name", Leaf()},
      {"namespace", Leaf()},
      {"labels", Leaf()},
      {"annotations", Leaf()},
      {"resourceVersion", KeepIfAbsent()},
      {"ownerReferences",
       List(Record({{"kind", Leaf()}, {"name", Leaf()}, {"controller", Leaf()}}), PairBy::kKindAndName)},
  });
  return rule;
}

Rule BackupSpecRule() {
  static const Rule rule = [] {
    // A selector is replaced in one piece; merging its parts could leave old conditions active
    // beside the new ones.
    Rule selector = Leaf();
    // The hook rule has no name field, so the pre and post lists can pair only by position.
    Rule hook = Record({{"exec", Record({{"container", Leaf()}, {"command", Leaf()}, {"onError", Leaf()}})}});
    Rule hook_spec = Record({
        {"name", Leaf()},
        {"includedNamespaces", Leaf()},
        {"excludedNamespaces", Leaf()},
        {"includedResources", Leaf()},
        {"excludedResources", Leaf()},
        {"labelSelector", selector},
        {"pre", List(hook, PairBy::kIndex)},
        {"post", List(hook, PairBy::kIndex)},
    });
    // This tree serves both as the spec of a backup and as the template of a schedule, so a field
    // added here becomes writable in both.
    return Record({
        {"metadata", Record({{"labels", Leaf()}})},
        {"includedNamespaces", Leaf()},
        {"excludedNamespaces", Leaf()},
        {"includedResources", Leaf()},
        {"excludedResources", Leaf()},
        {"labelSelector", selector},
        {"orLabelSelectors", Leaf()},
        {"snapshotVolumes", Leaf()},
        {"ttl", Leaf()},
        {"includeClusterResources", Leaf()},
        {"hooks", Record({{"resources", List(hook_spec, PairBy::kIndexAndName)}})},
        {"storageLocation", Leaf()},
        {"volumeSnapshotLocations", Leaf()},
        {"defaultVolumesToFsBackup", Leaf()},
        {"orderedResources", Leaf()},
    });
  }();
  return rule;
}

Rule BackupRule() {
  static const Rule rule = Record({
      {"apiVersion", Leaf()},
      {"kind", Leaf()},
      {"metadata", MetadataRule()},
      {"spec", BackupSpecRule()},
  });
  return rule;
}

Rule ScheduleRule() {
  static const Rule rule = Record({
      {"apiVersion", Leaf()},
      {"kind", Leaf()},
      {"metadata", MetadataRule()},
      {"spec", Record({
                   {"schedule", Leaf()},
                   {"template", BackupSpecRule()},
                   {"useOwnerReferencesInBackup", Leaf()},
                   {"paused", Leaf()},
               })},
  });
  return rule;
}

Rule BackupStorageLocationRule() {
  // Status and the certificate under objectStorage are left out on purpose of the merge: being
  // unlisted, they keep their stored values. The two periods are listed but survive when the
  // update omits them.
  static const Rule rule = Record({
      {"apiVersion", Leaf()},
      {"kind", Leaf()},
      {"metadata", MetadataRule()},
      {"spec", Record({
                   {"provider", Leaf()},
                   {"objectStorage", Record({{"bucket", Leaf()}, {"prefix", Leaf()}})},
                   {"config", Leaf()},
                   {"credential", Leaf()},
                   {"default", Leaf()},
                   {"accessMode", Leaf()},
                   {"backupSyncPeriod", KeepIfAbsent()},
                   {"validationFrequency", KeepIfAbsent()},
               })},
  });
  return rule;
}

}  // namespace tarnix::services::customresource
