/*
 * Converts backups between tarnix messages and Velero objects, with their specs, statuses and
 * hooks. Towards Velero everything is copied, and an unusable ttl or missing metadata ends the
 * conversion with an error. Towards the API one set of templates serves two callers: a const
 * backup is copied, while an rvalue gives up its strings, and that choice is passed down from
 * BackupToTarnix to the Fill templates and HooksToTarnix. The spec conversions are in namespace
 * internal, apart from this file's private helpers.
 */
#include "pkg/apiserver/bff/convert/convert_internal.h"

#include <utility>

namespace tarnix::bff {

using namespace internal;  // NOLINT: the building blocks of this folder

namespace {

std::vector<velero::BackupResourceHook> HooksToVelero(
    const google::protobuf::RepeatedPtrField<tarnixvelero::BackupResourceHook>& from) {
  std::vector<velero::BackupResourceHook> to;
  to.reserve(from.size());
  for (const auto& hook : from) {
    // The entry is added before exec is looked at, so a hook without exec still yields an empty
    // one. Three hooks always give three entries in the same order.
    velero::BackupResourceHook& out = to.emplace_back();
    if (!hook.has_exec()) continue;
    const auto& exec = hook.exec();
    out.exec = velero::ExecHook{
        .container = exec.container(), .command = ToVector(exec.command()), .onError = EnumToVelero(exec.on_error())};
  }
  return to;
}

// HooksToTarnix, BackupStatusFill and BackupSpecFill read `from` when it is a const reference and
// take its strings over when it is an rvalue.
template <typename Hooks>
void HooksToTarnix(Hooks&& from, google::protobuf::RepeatedPtrField<tarnixvelero::BackupResourceHook>* to) {
  // Reserve takes the total capacity, not the number to add: with 2 entries present and 3 hooks to
  // come it must be 5.
  to->Reserve(to->size() + static_cast<int>(from.size()));
  for (auto& hook : from) {
    auto* out = to->Add();
    if (!hook.exec) continue;
    auto* exec = out->mutable_exec();
    // hook is an lvalue whatever `from` was, so ForwardMember takes Hooks to decide between
    // copying and taking over.
    FromVector(ForwardMember<Hooks>(hook.exec->command), exec->mutable_command());
    exec->set_container(ForwardMember<Hooks>(hook.exec->container));
    exec->set_on_error(EnumFromVelero<tarnixvelero::ExecHook_HookErrorMode>(hook.exec->onError));
  }
}

// The message's expiration, start and completion times are not carried over; those fields of the
// result keep their defaults. The opposite direction, BackupStatusFill, does fill them.
velero::BackupStatus BackupStatusToVelero(const tarnixvelero::BackupStatus& from) {
  velero::BackupStatus to;
  to.version = from.version();
  to.formatVersion = from.format_version();
  to.phase = EnumToVelero(from.phase());
  to.validationErrors = ToVector(from.validation_errors());
  to.volumeSnapshotsAttempted = from.volume_snapshots_attempted();
  to.volumeSnapshotsCompleted = from.volume_snapshots_completed();
  to.failureReason = from.failure_reason();
  to.warnings = from.warnings();
  to.errors = from.errors();
  // Without this test a backup with no progress would get one of 0 out of 0, and the two cases
  // could no longer be told apart.
  if (from.has_progress()) {
    to.progress = velero::BackupProgress{.totalItems = from.progress().total_items(),
                                         .itemsBackedUp = from.progress().items_backed_up()};
  }
  return to;
}

template <typename Status>
void BackupStatusFill(Status&& from, tarnixvelero::BackupStatus* to) {
  // The cast keeps the low 32 bits, here and for the counters below: 4294967301 would become 5.
  to->set_version(static_cast<std::int32_t>(from.version));
  to->set_format_version(ForwardMember<Status>(from.formatVersion));
  to->set_expiration(TimeToTarnix(from.expiration));
  to->set_phase(EnumFromVelero<tarnixvelero::BackupStatus_BackupPhase>(from.phase));
  FromVector(ForwardMember<Status>(from.validationErrors), to->mutable_validation_errors());
  to->set_start_timestamp(TimeToTarnix(from.startTimestamp));
  to->set_completion_timestamp(TimeToTarnix(from.completionTimestamp));
  to->set_volume_snapshots_attempted(static_cast<std::int32_t>(from.volumeSnapshotsAttempted));
  to->set_volume_snapshots_completed(static_cast<std::int32_t>(from.volumeSnapshotsCompleted));
  to->set_failure_reason(ForwardMember<Status>(from.failureReason));
  to->set_warnings(static_cast<std::int32_t>(from.warnings));
  to->set_errors(static_cast<std::int32_t>(from.errors));
  if (from.progress) {
    // mutable_progress creates the message on first use, so it may only be called once progress is
    // known to exist.
    to->mutable_progress()->set_items_backed_up(static_cast<std::int32_t>(from.progress->itemsBackedUp));
    to->mutable_progress()->set_total_items(static_cast<std::int32_t>(from.progress->totalItems));
  }
}

// Takes members over one at a time when `from` is an rvalue, so a member must not be read again
// after its line. A new field needs its own ForwardMember to be moved and not copied.
template <typename Spec>
void BackupSpecFill(Spec&& from, tarnixvelero::BackupSpec* to) {
  // The comparison must come before the labels are taken over. It also keeps metadata absent in
  // the message, since mutable_metadata would create it even for empty labels.
  if (!(from.metadata == velero::BackupMetadata{})) {
    FromStringMap(ForwardMember<Spec>(from.metadata.labels), to->mutable_metadata()->mutable_labels());
  }
  FromVector(ForwardMember<Spec>(from.includedNamespaces), to->mutable_included_namespaces());
  FromVector(ForwardMember<Spec>(from.excludedNamespaces), to->mutable_excluded_namespaces());
  FromVector(ForwardMember<Spec>(from.includedResources), to->mutable_included_resources());
  FromVector(ForwardMember<Spec>(from.excludedResources), to->mutable_excluded_resources());
  if (from.labelSelector) LabelSelectorToTarnix(*from.labelSelector, to->mutable_label_selector());
  for (const auto& selector : from.orLabelSelectors) LabelSelectorToTarnix(selector, to->add_or_label_selectors());
  to->set_snapshot_volumes(OptionalBoolToTarnix(from.snapshotVolumes));
  to->set_ttl(DurationToSeconds(from.ttl));
  to->set_include_cluster_resources(OptionalBoolToTarnix(from.includeClusterResources));
  // Compared while the hooks are still whole; the loop below may empty them.
  if (!(from.hooks == velero::BackupHooks{})) {
    auto* hooks = to->mutable_hooks();
    for (auto& spec : from.hooks.resources) {
      auto* out = hooks->add_resources();
      // spec is an lvalue inside the loop, so Spec is named explicitly to say whether its parts
      // may be taken over.
      HookSelectionToTarnix<Spec>(spec, out);
      HooksToTarnix(ForwardMember<Spec>(spec.pre), out->mutable_pre_hooks());
      HooksToTarnix(ForwardMember<Spec>(spec.post), out->mutable_post_hooks());
    }
  }
  to->set_storage_location(ForwardMember<Spec>(from.storageLocation));
  FromVector(ForwardMember<Spec>(from.volumeSnapshotLocations), to->mutable_volume_snapshot_locations());
  to->set_default_volumes_to_fs_backup(OptionalBoolToTarnix(from.defaultVolumesToFsBackup));
  FromStringMap(ForwardMember<Spec>(from.orderedResources), to->mutable_ordered_resources());
}

}  // namespace

namespace internal {

StatusOr<velero::BackupSpec> BackupSpecToVelero(const tarnixvelero::BackupSpec& from) {
  velero::BackupSpec to;
  // Reading an unset message yields protobuf's empty default, so metadata here and hooks below
  // need no presence test. label_selector does need one, because assigning it would make Velero's
  // optional field present but empty.
  to.metadata.labels = ToStringMap(from.metadata().labels());
  to.includedNamespaces = ToVector(from.included_namespaces());
  to.excludedNamespaces = ToVector(from.excluded_namespaces());
  to.includedResources = ToVector(from.included_resources());
  to.excludedResources = ToVector(from.excluded_resources());
  if (from.has_label_selector()) to.labelSelector = LabelSelectorToVelero(from.label_selector());
  for (const auto& selector : from.or_label_selectors()) to.orLabelSelectors.push_back(LabelSelectorToVelero(selector));
  to.snapshotVolumes = OptionalBoolToVelero(from.snapshot_volumes());
  // A failure returns before the hooks are built, and no partial spec gets out. Zero has no case
  // of its own here, unlike the periods of a storage location.
  StatusOr<velero::Duration> ttl = SecondsToDuration(from.ttl(), "ttl");
  if (!ttl.ok()) return ttl.status();
  to.ttl = *ttl;
  to.includeClusterResources = OptionalBoolToVelero(from.include_cluster_resources());
  for (const auto& spec : from.hooks().resources()) {
    velero::BackupResourceHookSpec& out = to.hooks.resources.emplace_back();
    HookSelectionToVelero(spec, out);
    out.pre = HooksToVelero(spec.pre_hooks());
    out.post = HooksToVelero(spec.post_hooks());
  }
  to.storageLocation = from.storage_location();
  to.volumeSnapshotLocations = ToVector(from.volume_snapshot_locations());
  to.defaultVolumesToFsBackup = OptionalBoolToVelero(from.default_volumes_to_fs_backup());
  to.orderedResources = ToStringMap(from.ordered_resources());
  return to;
}

// A const spec makes every ForwardMember copy, so callers keep theirs intact.
void BackupSpecToTarnix(const velero::BackupSpec& from, tarnixvelero::BackupSpec* to) { BackupSpecFill(from, to); }

}  // namespace internal

StatusOr<velero::Backup> convertTarnixBackupToVeleroBackup(const tarnixvelero::Backup* from) {
  // The null test has to come first, because has_metadata reads through the pointer.
  if (from == nullptr || !from->has_metadata()) return InvalidArgumentError(kCopyFromInvalid);
  velero::Backup to;
  // A backup without a spec is accepted and keeps Velero's default one; only metadata is required.
  if (from->has_spec()) {
    StatusOr<velero::BackupSpec> spec = BackupSpecToVelero(from->spec());
    if (!spec.ok()) return spec.status();
    to.spec = std::move(*spec);
  }
  if (from->has_status()) to.status = BackupStatusToVelero(from->status());
  ObjectMetaToVelero(from->metadata(), to.metadata);
  return to;
}

namespace {

// Backup towards the API, copying or taking over `from`'s parts as it is given.
template <typename From>
void BackupToTarnix(From&& from, tarnixvelero::Backup* to) {
  // Each lambda forwards its argument with its own type. Passed on by plain name, spec and status
  // would be lvalues, and even a backup given as an rvalue would be copied.
  ObjectToTarnix(
      std::forward<From>(from), to,
      [](auto&& spec, auto* out) { BackupSpecFill(std::forward<decltype(spec)>(spec), out); },
      [](auto&& status, auto* out) { BackupStatusFill(std::forward<decltype(status)>(status), out); });
}

}  // namespace

tarnixvelero::Backup convertVeleroBackupToTarnixBackup(const velero::Backup& from) {
  tarnixvelero::Backup to;
  BackupToTarnix(from, &to);
  return to;
}

// `to` has to start empty because hook resources are added to what it already holds.
void convertVeleroBackupToTarnixBackup(velero::Backup&& from, tarnixvelero::Backup* to) {
  // `from` has a name and is therefore an lvalue; without std::move this would fall back to
  // copying.
  BackupToTarnix(std::move(from), to);
}

}  // namespace tarnix::bff
