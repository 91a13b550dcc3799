// Building blocks shared by the conversions of convert.h; not for use elsewhere.
#pragma once

#include "api/enumutil/enumutil.h"
#include "pkg/apiserver/bff/convert/convert.h"

#include "tarnix.io/api/types/objectmeta.pb.h"

#include <google/protobuf/map.h>
#include <google/protobuf/repeated_field.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnix::bff::internal {

namespace tarnixtypes = ::tarnix::io::api::types;

// An enumeration value as Velero's text: its declared name, the empty text (field left out) for
// the zero value.
template <typename E>
std::string EnumToVelero(E value) {
  if (static_cast<int>(value) == 0) return std::string();
  return enumutil::EnumName(value);
}

// A Velero text as the value of the declared name, 0 for any other text.
template <typename E>
E EnumFromVelero(std::string_view text) {
  return enumutil::EnumFromName<E>(text);
}

// true sets true, false leaves the Velero field unset.
inline std::optional<bool> OptionalBoolToVelero(bool value) { return value ? std::optional<bool>(true) : std::nullopt; }
inline bool OptionalBoolToTarnix(const std::optional<bool>& value) { return value.value_or(false); }

// Whole seconds as a duration; code 3 when the nanoseconds would not fit in 64 bits.
StatusOr<velero::Duration> SecondsToDuration(std::int64_t seconds, std::string_view field);

// A duration's whole seconds, truncated towards zero.
inline std::int64_t DurationToSeconds(velero::Duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// Unix seconds of a set time, 0 of an unset one.
inline std::int64_t TimeToTarnix(const std::optional<velero::Time>& time) {
  return time ? time->time_since_epoch().count() : 0;
}

inline std::vector<std::string> ToVector(const google::protobuf::RepeatedPtrField<std::string>& from) {
  return std::vector<std::string>(from.begin(), from.end());
}
inline void FromVector(const std::vector<std::string>& from, google::protobuf::RepeatedPtrField<std::string>* to) {
  to->Add(from.begin(), from.end());
}
// A member of an object given as From&&: an rvalue when the object is being taken over, a const
// lvalue when it is only read.
template <typename From, typename T>
decltype(auto) ForwardMember(T& member) {
  if constexpr (std::is_lvalue_reference_v<From>) {
    return static_cast<const T&>(member);
  } else {
    return static_cast<T&&>(member);
  }
}

// Takes the strings over; `from` is left with empty strings.
inline void FromVector(std::vector<std::string>&& from, google::protobuf::RepeatedPtrField<std::string>* to) {
  to->Reserve(to->size() + static_cast<int>(from.size()));
  for (std::string& s : from) to->Add(std::move(s));
}
inline velero::StringMap ToStringMap(const google::protobuf::Map<std::string, std::string>& from) {
  return velero::StringMap(from.begin(), from.end());
}
inline void FromStringMap(const velero::StringMap& from, google::protobuf::Map<std::string, std::string>* to) {
  to->insert(from.begin(), from.end());
}
// Takes the keys and values over; `from` is left empty.
inline void FromStringMap(velero::StringMap&& from, google::protobuf::Map<std::string, std::string>* to) {
  while (!from.empty()) {
    auto node = from.extract(from.begin());
    to->try_emplace(std::move(node.key()), std::move(node.mapped()));
  }
}

velero::LabelSelector LabelSelectorToVelero(const tarnixtypes::LabelSelector& from);
void LabelSelectorToTarnix(const velero::LabelSelector& from, tarnixtypes::LabelSelector* to);

void ObjectMetaToVelero(const tarnixtypes::ObjectMeta& from, velero::ObjectMeta& to);
void ObjectMetaToTarnix(const velero::ObjectMeta& from, tarnixtypes::ObjectMeta* to);
// The same, taking the texts, labels and annotations of `from` over instead of copying them.
void ObjectMetaToTarnix(velero::ObjectMeta&& from, tarnixtypes::ObjectMeta* to);

// A whole Velero object towards the API: its desired state and its status, each by its own
// conversion (called as fn(part, the matching mutable part of `to`)) when not empty, then its
// metadata. `from` given as an rvalue hands its parts over as rvalues.
template <typename From, typename To, typename DesiredFn, typename StatusFn>
void ObjectToTarnix(From&& from, To* to, DesiredFn desired, StatusFn status) {
  using Object = std::remove_cvref_t<From>;
  static const decltype(Object::spec) kEmptyDesired{};
  static const decltype(Object::status) kEmptyStatus{};
  if (!(from.spec == kEmptyDesired)) desired(ForwardMember<From>(from.spec), to->mutable_spec());
  if (!(from.status == kEmptyStatus)) status(ForwardMember<From>(from.status), to->mutable_status());
  ObjectMetaToTarnix(ForwardMember<From>(from.metadata), to->mutable_metadata());
}

// What a resource hook spec of a backup or a restore selects: its name, the namespaces and resources it
// applies to and its label selector (the hooks themselves differ between the two).
template <typename HookSpec, typename VeleroHookSpec>
void HookSelectionToVelero(const HookSpec& from, VeleroHookSpec& to) {
  to.name = from.name();
  to.includedNamespaces = ToVector(from.included_namespaces());
  to.excludedNamespaces = ToVector(from.excluded_namespaces());
  to.includedResources = ToVector(from.included_resources());
  to.excludedResources = ToVector(from.excluded_resources());
  if (from.has_label_selector()) to.labelSelector = LabelSelectorToVelero(from.label_selector());
}
// The same towards the API; `from` is a member of an object given as From&& (see ForwardMember).
template <typename From, typename VeleroHookSpec, typename HookSpec>
void HookSelectionToTarnix(VeleroHookSpec& from, HookSpec* to) {
  to->set_name(ForwardMember<From>(from.name));
  FromVector(ForwardMember<From>(from.includedNamespaces), to->mutable_included_namespaces());
  FromVector(ForwardMember<From>(from.excludedNamespaces), to->mutable_excluded_namespaces());
  FromVector(ForwardMember<From>(from.includedResources), to->mutable_included_resources());
  FromVector(ForwardMember<From>(from.excludedResources), to->mutable_excluded_resources());
  if (from.labelSelector) LabelSelectorToTarnix(*from.labelSelector, to->mutable_label_selector());
}

// The backup spec of a backup and of a schedule's template.
StatusOr<velero::BackupSpec> BackupSpecToVelero(const tarnixvelero::BackupSpec& from);
void BackupSpecToTarnix(const velero::BackupSpec& from, tarnixvelero::BackupSpec* to);

}  // namespace tarnix::bff::internal
