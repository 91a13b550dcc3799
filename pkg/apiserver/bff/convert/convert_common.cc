/*
 * Converts durations, label selectors and object metadata between the API's protobuf messages and
 * the Velero structs. Seconds are range-checked on the way to nanoseconds, while the selector and
 * metadata conversions cannot fail. Towards the API, results are added to a message supplied by
 * the caller, and metadata comes in a copying and a consuming form that must yield the same
 * message. The API's cluster field has no Velero counterpart and is derived from an annotation.
 */
#include "pkg/apiserver/bff/convert/convert_internal.h"

#include "pkg/velero/names.h"

#include <limits>

namespace tarnix::bff::internal {

StatusOr<velero::Duration> SecondsToDuration(std::int64_t seconds, std::string_view field) {
  // Largest whole-second count whose nanoseconds fit in 64 bits, 9223372036. The range test must
  // precede the multiplication, as signed overflow is undefined; 9223372037 is refused, and so is
  // -9223372037.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000'000'000;
  if (seconds > kMax || seconds < -kMax) {
    return InvalidArgumentError(std::string(field) + " " + std::to_string(seconds) + "s is out of range");
  }
  return velero::Duration{seconds * 1000'000'000};
}

velero::LabelSelector LabelSelectorToVelero(const tarnixtypes::LabelSelector& from) {
  velero::LabelSelector to;
  to.matchLabels = ToStringMap(from.matchlabels());
  to.matchExpressions.reserve(from.matchexpressions_size());
  for (const auto& requirement : from.matchexpressions()) {
    to.matchExpressions.push_back({requirement.key(), requirement.operator_(), ToVector(requirement.values())});
  }
  return to;
}

void LabelSelectorToTarnix(const velero::LabelSelector& from, tarnixtypes::LabelSelector* to) {
  FromStringMap(from.matchLabels, to->mutable_matchlabels());
  for (const auto& requirement : from.matchExpressions) {
    auto* out = to->add_matchexpressions();
    out->set_key(requirement.key);
    out->set_operator_(requirement.operator_);
    FromVector(requirement.values, out->mutable_values());
  }
}

// Timestamps and the cluster field are not carried this way; an owner keeps its kind, name and
// controller flag.
void ObjectMetaToVelero(const tarnixtypes::ObjectMeta& from, velero::ObjectMeta& to) {
  to.name = from.name();
  to.namespace_ = from.namespace_();
  to.resourceVersion = from.resourceversion();
  to.labels = ToStringMap(from.labels());
  to.annotations = ToStringMap(from.annotations());
  to.ownerReferences.reserve(from.ownerreferences_size());
  for (const auto& owner : from.ownerreferences()) {
    velero::OwnerReference& out = to.ownerReferences.emplace_back();
    out.kind = owner.kind();
    out.name = owner.name();
    out.controller = OptionalBoolToVelero(owner.controller());
  }
}

void ObjectMetaToTarnix(const velero::ObjectMeta& from, tarnixtypes::ObjectMeta* to) {
  to->set_name(from.name);
  to->set_namespace_(from.namespace_);
  to->set_resourceversion(from.resourceVersion);
  // An unset creation time becomes the zero time's seconds, -62135596800, whereas an unset
  // deletion time becomes 0.
  to->set_creationtimestamp(velero::UnixSeconds(from.creationTimestamp));
  to->set_deletiontimestamp(TimeToTarnix(from.deletionTimestamp));
  FromStringMap(from.labels, to->mutable_labels());
  FromStringMap(from.annotations, to->mutable_annotations());
  for (const auto& owner : from.ownerReferences) {
    auto* out = to->add_ownerreferences();
    out->set_kind(owner.kind);
    out->set_name(owner.name);
    out->set_controller(OptionalBoolToTarnix(owner.controller));
  }
  if (auto it = from.annotations.find(velero::kClusterNameAnnotation); it != from.annotations.end()) {
    to->set_cluster(it->second);
  }
}

void ObjectMetaToTarnix(velero::ObjectMeta&& from, tarnixtypes::ObjectMeta* to) {
  // Must run before the annotations are handed over below: that call empties the map, and the
  // lookup would then find nothing and leave the cluster unset.
  if (auto it = from.annotations.find(velero::kClusterNameAnnotation); it != from.annotations.end()) {
    to->set_cluster(it->second);
  }
  to->set_name(std::move(from.name));
  to->set_namespace_(std::move(from.namespace_));
  to->set_resourceversion(std::move(from.resourceVersion));
  to->set_creationtimestamp(velero::UnixSeconds(from.creationTimestamp));
  to->set_deletiontimestamp(TimeToTarnix(from.deletionTimestamp));
  FromStringMap(std::move(from.labels), to->mutable_labels());
  FromStringMap(std::move(from.annotations), to->mutable_annotations());
  to->mutable_ownerreferences()->Reserve(static_cast<int>(from.ownerReferences.size()));
  for (auto& owner : from.ownerReferences) {
    auto* out = to->add_ownerreferences();
    out->set_kind(std::move(owner.kind));
    out->set_name(std::move(owner.name));
    out->set_controller(OptionalBoolToTarnix(owner.controller));
  }
}

}  // namespace tarnix::bff::internal
