#include "pkg/apiserver/bff/convert/convert_internal.h"
#include "pkg/cron/cron.h"

namespace tarnix::bff {

using namespace internal;  // NOLINT: the building blocks of this folder

StatusOr<std::int64_t> ScheduleNextTime(std::string_view schedule, velero::Time base,
                                        std::chrono::system_clock::time_point now) {
  StatusOr<cron::Schedule> parsed = cron::Parse(schedule);
  if (!parsed.ok()) return parsed.status();
  std::optional<velero::Time> first = parsed->Next(base);
  std::int64_t first_seconds = velero::UnixSeconds(first);
  // Compared at the clock's own precision (a fraction of a second past t1 is after it), in whole
  // seconds: t1 in the clock's nanoseconds overflows for the zero time of year 1.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  const bool now_after_first = now_seconds.time_since_epoch().count() > first_seconds ||
                               (now_seconds.time_since_epoch().count() == first_seconds && now != now_seconds);
  if (!now_after_first) return first_seconds;
  return velero::UnixSeconds(parsed->Next(now_seconds));
}

StatusOr<velero::Schedule> convertTarnixScheduleToVeleroSchedule(const tarnixvelero::Schedule* from) {
  if (from == nullptr || !from->has_metadata()) return InvalidArgumentError(kCopyFromInvalid);
  // Velero would only mark a schedule it cannot read as failed; refuse it before it is written.
  StatusOr<cron::Schedule> parsed = cron::Parse(from->spec().schedule());
  if (!parsed.ok()) return parsed.status();
  velero::Schedule to;
  if (from->has_spec()) {
    const auto& spec = from->spec();
    to.spec.schedule = spec.schedule();
    if (spec.has_template_()) {
      StatusOr<velero::BackupSpec> template_spec = BackupSpecToVelero(spec.template_());
      if (!template_spec.ok()) return template_spec.status();
      to.spec.template_ = std::move(*template_spec);
    }
    to.spec.useOwnerReferencesInBackup = OptionalBoolToVelero(spec.use_owner_references_in_backup());
    to.spec.paused = spec.paused();
  }
  if (from->has_status()) {
    to.status.phase = EnumToVelero(from->status().phase());
    to.status.validationErrors = ToVector(from->status().validation_errors());
  }
  ObjectMetaToVelero(from->metadata(), to.metadata);
  return to;
}

tarnixvelero::Schedule convertVeleroScheduleToTarnixSchedule(const velero::Schedule& from,
                                                             std::chrono::system_clock::time_point now) {
  tarnixvelero::Schedule to;
  if (!(from.spec == velero::ScheduleSpec{})) {
    auto* spec = to.mutable_spec();
    spec->set_schedule(from.spec.schedule);
    if (!(from.spec.template_ == velero::BackupSpec{}))
      BackupSpecToTarnix(from.spec.template_, spec->mutable_template_());
    spec->set_use_owner_references_in_backup(OptionalBoolToTarnix(from.spec.useOwnerReferencesInBackup));
    spec->set_paused(from.spec.paused);
  }
  auto* status = to.mutable_status();
  status->set_phase(EnumFromVelero<tarnixvelero::ScheduleStatus_SchedulePhase>(from.status.phase));
  status->set_last_backup(TimeToTarnix(from.status.lastBackup));
  FromVector(from.status.validationErrors, status->mutable_validation_errors());
  // A schedule Velero cannot read has no next run; it still lists like any other.
  velero::Time base = from.status.lastBackup ? *from.status.lastBackup
                      : from.metadata.creationTimestamp
                          ? *from.metadata.creationTimestamp
                          : velero::Time{std::chrono::seconds{velero::kZeroTimeUnixSeconds}};
  StatusOr<std::int64_t> next = ScheduleNextTime(from.spec.schedule, base, now);
  status->set_next_backup(next.ok() ? *next : 0);
  ObjectMetaToTarnix(from.metadata, to.mutable_metadata());
  return to;
}

}  // namespace tarnix::bff
