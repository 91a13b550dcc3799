/*
 * Converts backup storage locations in both directions. Towards Velero it can fail, on missing
 * metadata or on a period out of range; towards the API it always yields a message. The two
 * directions are not mirror images: the sync period and validation frequency travel only towards
 * Velero, the last sync and validation times only towards the API, and caCert in neither. Reading
 * a location and converting it back therefore loses these values unless the caller merges them
 * with the stored object.
 */
#include "pkg/apiserver/bff/convert/convert_internal.h"

namespace tarnix::bff {

using namespace internal;  // NOLINT: the building blocks of this folder

namespace {

// A period in seconds; zero leaves Velero's field unset (Velero's default applies).
StatusOr<std::optional<velero::Duration>> PeriodToVelero(std::int64_t seconds, std::string_view field) {
  // An empty optional inside a good status means "not given", which callers must keep apart from
  // an error status: 0 gives the empty optional, 60 gives one minute.
  if (seconds == 0) return std::optional<velero::Duration>();
  StatusOr<velero::Duration> duration = SecondsToDuration(seconds, field);
  if (!duration.ok()) return duration.status();
  return std::optional<velero::Duration>(*duration);
}

}  // namespace

StatusOr<velero::BackupStorageLocation> convertTarnixBSLToVeleroBSL(const tarnixvelero::BackupStorageLocation* from) {
  if (from == nullptr || !from->has_metadata()) return InvalidArgumentError(kCopyFromInvalid);
  velero::BackupStorageLocation to;
  if (from->has_spec()) {
    const auto& spec = from->spec();
    to.spec.provider = spec.provider();
    to.spec.config = ToStringMap(spec.config());
    to.spec.default_ = spec.default_();
    // Presence decides, not content: a credential that is present but blank still gives a selector
    // with an empty name and key.
    if (spec.has_credential()) {
      to.spec.credential = velero::SecretKeySelector{.name = spec.credential().name(),
                                                     .key = spec.credential().key(),
                                                     .optional = OptionalBoolToVelero(spec.credential().optional())};
    }
    if (spec.has_object_storage()) {
      // caCert is spelled out as empty because nothing is read from the message for it.
      to.spec.objectStorage = velero::ObjectStorageLocation{
          .bucket = spec.object_storage().bucket(), .prefix = spec.object_storage().prefix(), .caCert = {}};
    }
    to.spec.accessMode = EnumToVelero(spec.access_mode());
    // Checked before validation_frequency, so when both periods are out of range the error
    // returned is the one for this field. Either error drops the partly built location.
    StatusOr<std::optional<velero::Duration>> sync = PeriodToVelero(spec.backup_sync_period(), "backup_sync_period");
    if (!sync.ok()) return sync.status();
    to.spec.backupSyncPeriod = *sync;
    StatusOr<std::optional<velero::Duration>> validation =
        PeriodToVelero(spec.validation_frequency(), "validation_frequency");
    if (!validation.ok()) return validation.status();
    to.spec.validationFrequency = *validation;
  }
  // The message's last sync and validation times are not taken over, so they stay unset in the
  // result.
  if (from->has_status()) {
    const auto& status = from->status();
    to.status.phase = EnumToVelero(status.phase());
    to.status.accessMode = EnumToVelero(status.access_mode());
    to.status.message = status.message();
    to.status.lastSyncedRevision = status.last_synced_revision();
  }
  ObjectMetaToVelero(from->metadata(), to.metadata);
  return to;
}

tarnixvelero::BackupStorageLocation convertVeleroBSLToTarnixBSL(const velero::BackupStorageLocation& from) {
  tarnixvelero::BackupStorageLocation to;
  // mutable_spec marks the spec as present even if nothing is set in it afterwards, so it is
  // called only when some Velero field differs from the default. The status below follows the same
  // rule.
  if (!(from.spec == velero::BackupStorageLocationSpec{})) {
    auto* spec = to.mutable_spec();
    spec->set_provider(from.spec.provider);
    FromStringMap(from.spec.config, spec->mutable_config());
    spec->set_default_(from.spec.default_);
    if (from.spec.credential) {
      // The first mutable_credential call creates the message and the next two return the same
      // one.
      spec->mutable_credential()->set_name(from.spec.credential->name);
      spec->mutable_credential()->set_key(from.spec.credential->key);
      spec->mutable_credential()->set_optional(OptionalBoolToTarnix(from.spec.credential->optional));
    }
    if (from.spec.objectStorage) {
      spec->mutable_object_storage()->set_bucket(from.spec.objectStorage->bucket);
      spec->mutable_object_storage()->set_prefix(from.spec.objectStorage->prefix);
    }
    spec->set_access_mode(EnumFromVelero<tarnixvelero::BackupStorageLocationAccessMode>(from.spec.accessMode));
  }
  if (!(from.status == velero::BackupStorageLocationStatus{})) {
    auto* status = to.mutable_status();
    status->set_phase(
        EnumFromVelero<tarnixvelero::BackupStorageLocationStatus_BackupStorageLocationPhase>(from.status.phase));
    status->set_access_mode(EnumFromVelero<tarnixvelero::BackupStorageLocationAccessMode>(from.status.accessMode));
    status->set_last_synced_time(TimeToTarnix(from.status.lastSyncedTime));
    status->set_last_validation_time(TimeToTarnix(from.status.lastValidationTime));
    status->set_message(from.status.message);
    status->set_last_synced_revision(from.status.lastSyncedRevision);
  }
  // Done without a condition, so the result always has metadata and passes the has_metadata test
  // when a client sends it back in an update.
  ObjectMetaToTarnix(from.metadata, to.mutable_metadata());
  return to;
}

}  // namespace tarnix::bff
