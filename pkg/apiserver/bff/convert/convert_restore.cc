/*
 * Converts restores between the API's message and the Velero struct. Towards Velero, a missing
 * message or missing metadata is refused, then spec and status are converted when present. Towards
 * the API, ObjectToTarnix calls the spec and status functions here for parts that differ from an
 * empty one, then fills the metadata. The round trip is lossy: false booleans become unset, and
 * status timestamps travel towards the API but not back.
 */
#include "pkg/apiserver/bff/convert/convert_internal.h"

namespace tarnix::bff {

using namespace internal;  // NOLINT: the building blocks of this folder

namespace {

velero::RestoreSpec RestoreSpecToVelero(const tarnixvelero::RestoreSpec& from) {
  velero::RestoreSpec to;
  to.backupName = from.backup_name();
  to.scheduleName = from.schedule_name();
  to.includedNamespaces = ToVector(from.included_namespaces());
  to.excludedNamespaces = ToVector(from.excluded_namespaces());
  to.includedResources = ToVector(from.included_resources());
  to.excludedResources = ToVector(from.excluded_resources());
  to.namespaceMapping = ToStringMap(from.namespace_mapping());
  if (from.has_label_selector()) to.labelSelector = LabelSelectorToVelero(from.label_selector());
  for (const auto& selector : from.or_label_selectors()) to.orLabelSelectors.push_back(LabelSelectorToVelero(selector));
  // An explicit false cannot be told from an absent value here, so both leave the Velero field
  // unset.
  to.restorePVs = OptionalBoolToVelero(from.restore_pvs());
  // Presence matters apart from content: an empty message still sets the optional, giving
  // "restoreStatus":{} instead of no field.
  if (from.has_restore_status()) {
    to.restoreStatus =
        velero::RestoreStatusSpec{.includedResources = ToVector(from.restore_status().included_resources()),
                                  .excludedResources = ToVector(from.restore_status().excluded_resources())};
  }
  to.preserveNodePorts = OptionalBoolToVelero(from.preserve_node_ports());
  to.includeClusterResources = OptionalBoolToVelero(from.include_cluster_resources());
  for (const auto& spec : from.hooks().resources()) {
    velero::RestoreResourceHookSpec& out = to.hooks.resources.emplace_back();
    HookSelectionToVelero(spec, out);
    out.postHooks.reserve(spec.post_hooks_size());
    for (const auto& hook : spec.post_hooks()) {
      velero::RestoreResourceHook& hook_out = out.postHooks.emplace_back();
      // The hook was already appended, so one without exec stays as an empty entry and later hooks
      // keep their positions.
      if (!hook.has_exec()) continue;
      hook_out.exec = velero::ExecRestoreHook{.container = hook.exec().container(),
                                              .command = ToVector(hook.exec().command()),
                                              .onError = EnumToVelero(hook.exec().on_error())};
    }
  }
  to.existingResourcePolicy = EnumToVelero(from.existing_resource_policy());
  return to;
}

void RestoreSpecToTarnix(const velero::RestoreSpec& from, tarnixvelero::RestoreSpec* to) {
  to->set_backup_name(from.backupName);
  to->set_schedule_name(from.scheduleName);
  FromVector(from.includedNamespaces, to->mutable_included_namespaces());
  FromVector(from.excludedNamespaces, to->mutable_excluded_namespaces());
  FromVector(from.includedResources, to->mutable_included_resources());
  FromVector(from.excludedResources, to->mutable_excluded_resources());
  FromStringMap(from.namespaceMapping, to->mutable_namespace_mapping());
  if (from.labelSelector) LabelSelectorToTarnix(*from.labelSelector, to->mutable_label_selector());
  for (const auto& selector : from.orLabelSelectors) LabelSelectorToTarnix(selector, to->add_or_label_selectors());
  to->set_restore_pvs(OptionalBoolToTarnix(from.restorePVs));
  if (from.restoreStatus) {
    // Calling mutable_restore_status() creates the message even when both lists are empty, which
    // preserves a set but empty status selection.
    FromVector(from.restoreStatus->includedResources, to->mutable_restore_status()->mutable_included_resources());
    FromVector(from.restoreStatus->excludedResources, to->mutable_restore_status()->mutable_excluded_resources());
  }
  to->set_preserve_node_ports(OptionalBoolToTarnix(from.preserveNodePorts));
  to->set_include_cluster_resources(OptionalBoolToTarnix(from.includeClusterResources));
  // mutable_hooks() would create the message by itself, so default hooks are skipped to keep the
  // field absent.
  if (!(from.hooks == velero::RestoreHooks{})) {
    auto* hooks = to->mutable_hooks();
    for (const auto& spec : from.hooks.resources) {
      auto* out = hooks->add_resources();
      // The template argument is an lvalue reference, so ForwardMember yields const references and
      // the strings are copied from the read-only spec.
      HookSelectionToTarnix<const velero::RestoreSpec&>(spec, out);
      for (const auto& hook : spec.postHooks) {
        auto* hook_out = out->add_post_hooks();
        if (!hook.exec) continue;
        auto* exec = hook_out->mutable_exec();
        FromVector(hook.exec->command, exec->mutable_command());
        exec->set_container(hook.exec->container);
        // A text that matches no declared name becomes the zero value.
        exec->set_on_error(EnumFromVelero<tarnixvelero::ExecRestoreHook_HookErrorMode>(hook.exec->onError));
      }
    }
  }
  to->set_existing_resource_policy(EnumFromVelero<tarnixvelero::RestoreSpec_PolicyType>(from.existingResourcePolicy));
}

velero::RestoreStatus RestoreStatusToVelero(const tarnixvelero::RestoreStatus& from) {
  velero::RestoreStatus to;
  to.phase = EnumToVelero(from.phase());
  to.validationErrors = ToVector(from.validation_errors());
  to.warnings = from.warnings();
  to.errors = from.errors();
  to.failureReason = from.failure_reason();
  if (from.has_progress()) {
    to.progress = velero::RestoreProgress{.totalItems = from.progress().total_items(),
                                          .itemsRestored = from.progress().items_restored()};
  }
  return to;
}

void RestoreStatusToTarnix(const velero::RestoreStatus& from, tarnixvelero::RestoreStatus* to) {
  to->set_phase(EnumFromVelero<tarnixvelero::RestoreStatus_RestorePhase>(from.phase));
  FromVector(from.validationErrors, to->mutable_validation_errors());
  // Velero's wider counters are cut to 32 bits; 4294967297 warnings, 2^32 + 1, arrive as 1.
  to->set_warnings(static_cast<std::uint32_t>(from.warnings));
  to->set_errors(static_cast<std::int32_t>(from.errors));
  to->set_failure_reason(from.failureReason);
  to->set_start_timestamp(TimeToTarnix(from.startTimestamp));
  to->set_completion_timestamp(TimeToTarnix(from.completionTimestamp));
  if (from.progress) {
    to->mutable_progress()->set_items_restored(static_cast<std::int32_t>(from.progress->itemsRestored));
    to->mutable_progress()->set_total_items(static_cast<std::int32_t>(from.progress->totalItems));
  }
}

}  // namespace

StatusOr<velero::Restore> convertTarnixRestoreToVeleroRestore(const tarnixvelero::Restore* from) {
  // Metadata is mandatory even if empty; spec and status may be missing and then stay at their
  // defaults.
  if (from == nullptr || !from->has_metadata()) return InvalidArgumentError(kCopyFromInvalid);
  velero::Restore to;
  if (from->has_spec()) to.spec = RestoreSpecToVelero(from->spec());
  if (from->has_status()) to.status = RestoreStatusToVelero(from->status());
  ObjectMetaToVelero(from->metadata(), to.metadata);
  return to;
}

tarnixvelero::Restore convertVeleroRestoreToTarnixRestore(const velero::Restore& from) {
  tarnixvelero::Restore to;
  ObjectToTarnix(from, &to, RestoreSpecToTarnix, RestoreStatusToTarnix);
  return to;
}

void convertVeleroRestoreToTarnixRestore(velero::Restore&& from, tarnixvelero::Restore* to) {
  // The metadata's strings and maps are taken over, but spec and status are still copied, because
  // their functions accept const references. Treat `from` as consumed after the call.
  ObjectToTarnix(std::move(from), to, RestoreSpecToTarnix, RestoreStatusToTarnix);
}

}  // namespace tarnix::bff
