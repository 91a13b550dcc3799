// Carried fields: which parts of a stored Velero object the tarnix API can express, so that an update
// replaces exactly those and keeps everything else the stored object holds (its status, fields the
// API has no place for, fields this server does not model at all).
//
// A rule describes one JSON value:
//   Leaf()            the value is carried whole: the update's value replaces the stored one, and
//                     an update without it removes it;
//   KeepIfAbsent()    a leaf that keeps the stored value when the update has none (for values the
//                     API never reads back, so a read-modify-write by the caller would clear them);
//   Record({...})     an object whose listed keys are carried (each by its own rule) and whose other
//                     keys keep their stored values; it disappears when nothing is left in it;
//   List(rule, by)    a list of objects: the update's elements, in its order, each merged (by `rule`)
//                     with the stored element it is paired with (`by`), so that fields the API does
//                     not carry (a hook's time-out, an owner reference's uid) survive.
//
// Rules are immutable values built once; MergeCarried is a pure function.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnix::services::customresource {

struct FieldRule;
using Rule = std::shared_ptr<const FieldRule>;

// How a list pairs an update element with a stored one.
enum class PairBy {
  kIndex,         // the stored element at the same position
  kIndexAndName,  // the same position, when both have the same "name"
  kKindAndName,   // the first stored element not yet paired with the same "kind" and "name"
};

struct FieldRule {
  enum class Type { kLeaf, kRecord, kList };
  Type type = Type::kLeaf;
  bool keep_if_absent = false;                       // Leaf only
  std::vector<std::pair<std::string, Rule>> fields;  // Record only
  Rule element;                                      // List only
  PairBy pair_by = PairBy::kIndex;                   // List only
};

Rule Leaf();
Rule KeepIfAbsent();
Rule Record(std::vector<std::pair<std::string, Rule>> fields);
Rule List(Rule element, PairBy pair_by);

// `stored` with the fields that `rule` names taken from `update` (both JSON objects; a stored value
// that is not an object counts as empty).
nlohmann::json MergeCarried(const nlohmann::json& stored, const nlohmann::json& update, const FieldRule& rule);

// The rules of the object metadata the API carries: name, namespace, labels, annotations,
// resourceVersion (kept when the update has none), ownerReferences (kind, name and controller;
// apiVersion, uid and blockOwnerDeletion kept from the stored reference of the same kind and name).
Rule MetadataRule();
// A Velero backup spec as the API carries it (a Backup's spec and a Schedule's spec.template):
// everything the API has a field for; spec.csiSnapshotTimeout, defaultVolumesToRestic, hook exec
// time-outs and unknown fields are kept.
Rule BackupSpecRule();

// Whole objects: apiVersion, kind, metadata and the carried part of spec; status is kept.
Rule BackupRule();
Rule ScheduleRule();
Rule BackupStorageLocationRule();

}  // namespace tarnix::services::customresource
