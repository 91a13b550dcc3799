// Conversions between tarnix API messages and Velero objects.
//
// The request handlers convert a request's message towards Velero before a create or update, and
// every Velero object a service returns towards the API. The conversions call no service, write no
// log and share no state; only the schedule conversion reads the current time. All are safe from
// any thread.
//
// Towards Velero (tarnix -> Velero):
// - `from` is the request's message, nullptr when the request has none. A null message or one
//   without metadata fails with code 3 (INVALID_ARGUMENT) and the text "copy from is invalid".
// - The result starts empty: apiVersion, kind and namespace are the services' to set.
// - A field that holds its zero value is left unset in Velero; an enumeration value is written as
//   its declared name, except the zero value, which leaves the Velero field unset (Velero accepts
//   only its own texts there). A number the enumeration does not declare is written as digits.
// - Optional booleans: true sets true, false leaves the field unset.
// - ttl (seconds) becomes a duration; a value beyond the nanosecond range fails with code 3
//   (INVALID_ARGUMENT). The same holds for a storage location's backup_sync_period and
//   validation_frequency (seconds; zero leaves them unset).
// - A schedule whose cron text does not parse fails with code 3 and the parser's text.
//
// Towards the API (Velero -> tarnix):
// - Never fails. Times become Unix seconds (an unset creation time gives -62135596800, other unset
//   times 0), durations whole seconds truncated towards zero, Velero texts of enumerations the
//   number of the declared name (0 for any other text), counters cut to the message's 32 bits.
// - metadata.cluster is the annotation "shadow.fleetscope.io/cluster-name" ("" when absent).
// - spec, status, hooks, template, spec.metadata: absent when every Velero field in them is empty.
// - A schedule always has a status; its next_backup is ScheduleNextTime of spec.schedule from
//   status.lastBackup (or the creation time), and 0 when the cron text does not parse.
#pragma once

#include "pkg/util/statusor.h"
#include "pkg/velero/types.h"

#include "tarnix.io/api/storage/v1alpha1/volumesnapshotclass.pb.h"
#include "tarnix.io/api/tarnixcluster/v1alpha1/tarnixcluster.pb.h"
#include "tarnix.io/api/velero/v1alpha1/backup.pb.h"
#include "tarnix.io/api/velero/v1alpha1/backupstoragelocation.pb.h"
#include "tarnix.io/api/velero/v1alpha1/restore.pb.h"
#include "tarnix.io/api/velero/v1alpha1/schedule.pb.h"
#include "vorlan.io/api/clusters/v1alpha1/cluster.pb.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarnix::bff {

namespace tarnixvelero = ::tarnix::io::api::velero::v1alpha1;
namespace tarnixstorage = ::tarnix::io::api::storage::v1alpha1;
namespace tarnixcluster = ::tarnix::io::api::tarnixcluster::v1alpha1;
namespace vorlanclusters = ::vorlan::io::api::clusters::v1alpha1;

// The error text of a missing message or metadata.
inline constexpr char kCopyFromInvalid[] = "copy from is invalid";

StatusOr<velero::Backup> convertTarnixBackupToVeleroBackup(const tarnixvelero::Backup* from);
tarnixvelero::Backup convertVeleroBackupToTarnixBackup(const velero::Backup& from);
// The same into `to` (empty), taking over the texts of `from`'s metadata instead of copying them:
// for lists, which own their records. `from` is left valid but unspecified.
void convertVeleroBackupToTarnixBackup(velero::Backup&& from, tarnixvelero::Backup* to);

StatusOr<velero::Restore> convertTarnixRestoreToVeleroRestore(const tarnixvelero::Restore* from);
tarnixvelero::Restore convertVeleroRestoreToTarnixRestore(const velero::Restore& from);
void convertVeleroRestoreToTarnixRestore(velero::Restore&& from, tarnixvelero::Restore* to);

StatusOr<velero::Schedule> convertTarnixScheduleToVeleroSchedule(const tarnixvelero::Schedule* from);
// `now` decides the next run time (see ScheduleNextTime).
tarnixvelero::Schedule convertVeleroScheduleToTarnixSchedule(
    const velero::Schedule& from, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

StatusOr<velero::BackupStorageLocation> convertTarnixBSLToVeleroBSL(const tarnixvelero::BackupStorageLocation* from);
tarnixvelero::BackupStorageLocation convertVeleroBSLToTarnixBSL(const velero::BackupStorageLocation& from);

tarnixstorage::VolumeSnapshotClass convertVSCToTarnixVSC(const velero::VolumeSnapshotClass& from);

tarnixcluster::APIResourceList convertResourceListTarnixResourceList(const vorlanclusters::APIResourceList& from);

// The next run of the cron text `schedule` in Unix seconds: t1 = the first activation strictly
// after `base`; t1 when `now` is not after t1, else the first activation strictly after `now`;
// -62135596800 when there is none within five years. The text is five cron fields or an "@"
// descriptor, optionally led by "TZ=<zone> " or "CRON_TZ=<zone> "; without a zone it is read in
// the server's local time zone. A text that does not parse gives code 3 (INVALID_ARGUMENT) with
// the parser's text (for example "empty spec string").
StatusOr<std::int64_t> ScheduleNextTime(std::string_view schedule, velero::Time base,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tarnix::bff
