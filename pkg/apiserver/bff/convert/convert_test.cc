/*
 * Checks the conversions between API messages and Velero objects in both directions, together with
 * the calculation of a schedule's next run. Inputs are written as protobuf text, JSON or fixture
 * files, and helpers parse them and compare whole results, so an extra or lost field fails a test
 * as surely as a wrong value. Towards Velero the tests also cover refusals: missing metadata,
 * durations beyond 64-bit nanoseconds and unreadable cron texts. Times are fixed and passed in, so
 * no result depends on the real clock.
 */
#include "pkg/apiserver/bff/convert/convert.h"

#include "pkg/velero/json.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "testsupport/status_matchers.h"
#include "testsupport/velero/fixtures.h"

namespace tarnix::bff {
namespace {

using testsupport::velero::ReadFixture;

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;
using ::testing::HasSubstr;

// Parses protobuf text into a message. A parse failure is recorded along with the text, and the
// test goes on with whatever was read.
template <typename M>
M Proto(const std::string& text) {
  M message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Compares field by field, and presence counts for submessages: `status {}` and no status at all
// are different. Several expectations below rely on that distinction.
template <typename M>
void ExpectProto(const M& got, const std::string& want_text) {
  M want = Proto<M>(want_text);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want)) << "got:\n"
                                                                             << got.DebugString() << "want:\n"
                                                                             << want.DebugString();
}

template <typename M>
void ExpectProto(const StatusOr<M>& got, const std::string& want_text) {
  // A failed ASSERT returns from this helper, so the value is not dereferenced when there is an
  // error; the calling test itself continues.
  ASSERT_THAT(got, IsOk());
  ExpectProto(*got, want_text);
}

template <typename T>
void ExpectVeleroJson(const StatusOr<T>& got, const std::string& want_json) {
  ASSERT_THAT(got, IsOk());
  // Both sides are parsed before comparing, so key order and spacing do not matter, while a field
  // that should have been omitted does.
  EXPECT_EQ(nlohmann::json::parse(velero::StructToString(*got)), nlohmann::json::parse(want_json))
      << velero::StructToString(*got);
}

// Decodes a Velero object from JSON. On failure the error is recorded and a default object is
// returned, which lets the caller finish without dereferencing an error.
template <typename T>
T Velero(const std::string& json) {
  StatusOr<T> decoded = velero::DecodeJSON<T>(json);
  EXPECT_THAT(decoded, IsOk());
  return decoded.ok() ? *decoded : T{};
}

// ---- missing input -------------------------------------------------------------------------------

TEST(ConvertTowardsVelero, MissingMessageOrMetadataIsInvalid) {
  EXPECT_THAT(convertTarnixBackupToVeleroBackup(nullptr),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("copy from is invalid")));
  // A filled spec does not make up for missing metadata: the message is refused before its spec
  // matters.
  tarnixvelero::Backup backup;
  backup.mutable_spec()->set_ttl(60);
  EXPECT_THAT(convertTarnixBackupToVeleroBackup(&backup),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("copy from is invalid")));
  EXPECT_THAT(convertTarnixRestoreToVeleroRestore(nullptr),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("copy from is invalid")));
  tarnixvelero::Restore restore;
  EXPECT_THAT(convertTarnixRestoreToVeleroRestore(&restore),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("copy from is invalid")));
  // This schedule also lacks a cron text, yet the metadata error is expected, which pins the order
  // of the two checks in the conversion.
  tarnixvelero::Schedule schedule;
  EXPECT_THAT(convertTarnixScheduleToVeleroSchedule(&schedule),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("copy from is invalid")));
  EXPECT_THAT(convertTarnixBSLToVeleroBSL(nullptr),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("copy from is invalid")));
  EXPECT_THAT(convertTarnixScheduleToVeleroSchedule(nullptr),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("copy from is invalid")));
  tarnixvelero::BackupStorageLocation location;
  location.mutable_spec()->set_provider("aws");
  EXPECT_THAT(convertTarnixBSLToVeleroBSL(&location),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("copy from is invalid")));
}

// ---- backups -------------------------------------------------------------------------------------

TEST(ConvertBackup, TowardsVelero) {
  // The inputs deliberately hold more than the wanted JSON. Metadata uid, creation time, cluster
  // and workspace alias, the CSI snapshot timeout, the hook timeout, and the status's expiration,
  // timestamps, CSI count and log URL are not carried. A ttl of 60 becomes "1m0s". Empty list
  // entries, such as `or_label_selectors {}` and `pre_hooks {}`, survive as {}. A phase number
  // without a declared name, 42, is written as the text "42".
  struct Case {
    const char* name;
    const char* backup;
    const char* want;
  } cases[] = {
      {"metadata only", R"(metadata { name: "b1" namespace: "ns" uid: "u" resourceVersion: "7" creationTimestamp: 5
                                      cluster: "c1" workspace_alias: "w" labels { key: "a" value: "1" }
                                      annotations { key: "shadow.fleetscope.io/cluster-name" value: "c1" }
                                      ownerReferences { uid: "x" kind: "Schedule" name: "s" controller: true }
                                      ownerReferences { kind: "Other" name: "o" } })",
       R"({"metadata":{"name":"b1","namespace":"ns","resourceVersion":"7","labels":{"a":"1"},
           "annotations":{"shadow.fleetscope.io/cluster-name":"c1"},
           "ownerReferences":[{"kind":"Schedule","name":"s","controller":true},{"kind":"Other","name":"o"}]}})"},
      {"full spec and status",
       R"(metadata { name: "b1" }
          spec { metadata { labels { key: "l" value: "v" } } included_namespaces: "app" excluded_resources: "events"
                 label_selector { matchLabels { key: "app" value: "web" }
                                  matchExpressions { key: "tier" operator: "In" values: "a" values: "b" } }
                 or_label_selectors { matchLabels { key: "x" value: "1" } } or_label_selectors {}
                 snapshot_volumes: true ttl: 60 include_cluster_resources: true storage_location: "default"
                 volume_snapshot_locations: "vsl" default_volumes_to_fs_backup: true
                 ordered_resources { key: "pods" value: "ns/a,ns/b" } csi_snapshot_timeout: 600
                 hooks { resources { name: "h" included_namespaces: "db" label_selector {}
                                     pre_hooks { exec { command: "sync" container: "db" on_error: Fail timeout: 30 } }
                                     pre_hooks {}
                                     post_hooks { exec { command: "true" } } } } }
          status { version: 1 format_version: "1.1.0" expiration: 99 phase: Completed validation_errors: "e"
                   start_timestamp: 1 completion_timestamp: 2 volume_snapshots_attempted: 3
                   volume_snapshots_completed: 2 failure_reason: "f" warnings: 4 errors: 5
                   progress { items_backed_up: 6 total_items: 7 } csi_volume_snapshots_attempted: 8
                   log_url: "http://x" })",
       R"({"metadata":{"name":"b1"},
           "spec":{"metadata":{"labels":{"l":"v"}},"includedNamespaces":["app"],"excludedResources":["events"],
                   "labelSelector":{"matchLabels":{"app":"web"},
                                    "matchExpressions":[{"key":"tier","operator":"In","values":["a","b"]}]},
                   "orLabelSelectors":[{"matchLabels":{"x":"1"}},{}],"snapshotVolumes":true,"ttl":"1m0s",
                   "includeClusterResources":true,"storageLocation":"default","volumeSnapshotLocations":["vsl"],
                   "defaultVolumesToFsBackup":true,"orderedResources":{"pods":"ns/a,ns/b"},
                   "hooks":{"resources":[{"name":"h","includedNamespaces":["db"],"labelSelector":{},
                     "pre":[{"exec":{"command":["sync"],"container":"db","onError":"Fail"}},{}],
                     "post":[{"exec":{"command":["true"]}}]}]}},
           "status":{"version":1,"formatVersion":"1.1.0","phase":"Completed","validationErrors":["e"],
                     "volumeSnapshotsAttempted":3,"volumeSnapshotsCompleted":2,"failureReason":"f","warnings":4,
                     "errors":5,"progress":{"itemsBackedUp":6,"totalItems":7}}})"},
      {"false optional booleans stay unset",
       R"(metadata { name: "b1" } spec { snapshot_volumes: false include_cluster_resources: false })",
       R"({"metadata":{"name":"b1"}})"},
      {"zero enumeration values are left out",
       R"(metadata { name: "b1" } spec { hooks { resources { pre_hooks { exec { command: "x" } } } } } status { warnings: 1 })",
       R"({"metadata":{"name":"b1"},"spec":{"hooks":{"resources":[{"pre":[{"exec":{"command":["x"]}}]}]}},
           "status":{"warnings":1}})"},
      {"undeclared enumeration numbers as digits", R"(metadata { name: "b1" } status { phase: 42 })",
       R"({"metadata":{"name":"b1"},"status":{"phase":"42"}})"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failures raised inside the helpers, whose own location is the same
    // for the whole table.
    SCOPED_TRACE(c.name);
    // Kept in a named variable because the conversion takes a pointer to the message.
    auto backup = Proto<tarnixvelero::Backup>(c.backup);
    ExpectVeleroJson(convertTarnixBackupToVeleroBackup(&backup), c.want);
  }
}

// Walks the exact edge of the range. 9223372036 seconds times 10^9 still fits in a signed 64-bit
// integer, and equals 2562047 hours, 47 minutes and 16 seconds.
TEST(ConvertBackup, TtlBeyondNanosecondsIsRefused) {
  auto backup = Proto<tarnixvelero::Backup>(R"(metadata { name: "b" } spec { ttl: 9223372036 })");
  ExpectVeleroJson(convertTarnixBackupToVeleroBackup(&backup),
                   R"({"metadata":{"name":"b"},"spec":{"ttl":"2562047h47m16s"}})");
  // The first two values lie one second beyond the limit on either side. The other two are the
  // extremes of the type, where multiplying before checking would overflow.
  for (std::int64_t ttl : {INT64_C(9223372037), INT64_C(-9223372037), INT64_MAX, INT64_MIN}) {
    backup.mutable_spec()->set_ttl(ttl);
    // The error has to name the field, since the same range check serves several durations.
    EXPECT_THAT(convertTarnixBackupToVeleroBackup(&backup),
                StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("ttl")));
  }
}

TEST(ConvertBackup, TowardsTheApi) {
  // Without a creation time the message holds -62135596800, the first second of year 1, so that
  // number recurs in the wants. Durations are truncated, not floored: "-1.9s" gives -1, not -2.
  // Counters keep their low 32 bits: 4294967301 is 2^32 + 5 and gives 5. Enumeration names match
  // exactly, so "fail" in lower case leaves on_error at zero while its exec message remains. A CSI
  // timeout has no field in the result, but makes the spec non-empty and so yields `spec {}`.
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  } cases[] = {
      {"empty object", "{}", R"(metadata { creationTimestamp: -62135596800 })"},
      {"empty spec and status give none",
       R"({"metadata":{"name":"b","creationTimestamp":"2024-05-01T01:00:03Z"},
           "spec":{"ttl":"0s","hooks":{},"metadata":{}},"status":{"progress":null}})",
       R"(metadata { name: "b" creationTimestamp: 1714525203 })"},
      {"only a phase", R"({"status":{"phase":"Completed"}})",
       R"(metadata { creationTimestamp: -62135596800 } status { phase: Completed })"},
      {"unknown phase", R"({"status":{"phase":"Exploded"}})",
       R"(metadata { creationTimestamp: -62135596800 } status {})"},
      {"ttl truncated to seconds", R"({"spec":{"ttl":"1.9s"}})",
       R"(metadata { creationTimestamp: -62135596800 } spec { ttl: 1 })"},
      {"negative ttl truncated towards zero", R"({"spec":{"ttl":"-1.9s"}})",
       R"(metadata { creationTimestamp: -62135596800 } spec { ttl: -1 })"},
      {"two minutes", R"({"spec":{"ttl":"2m0s"}})",
       R"(metadata { creationTimestamp: -62135596800 } spec { ttl: 120 })"},
      {"a field not carried still leaves a spec object in place", R"({"spec":{"csiSnapshotTimeout":"10m0s"}})",
       R"(metadata { creationTimestamp: -62135596800 } spec {})"},
      {"hooks by table", R"({"spec":{"hooks":{"resources":[{"pre":[{"exec":{"onError":"Fail"}},
                                                                  {"exec":{"onError":"Continue"}},
                                                                  {"exec":{"onError":"fail"}}, {}]}]}}})",
       R"(metadata { creationTimestamp: -62135596800 }
          spec { hooks { resources { pre_hooks { exec { on_error: Fail } } pre_hooks { exec { on_error: Continue } }
                                     pre_hooks { exec {} } pre_hooks {} } } })"},
      {"counters cut to 32 bits", R"({"status":{"warnings":4294967301,"errors":-1,"progress":{}}})",
       R"(metadata { creationTimestamp: -62135596800 } status { warnings: 5 errors: -1 progress {} })"},
      {"metadata", R"({"metadata":{"name":"b","namespace":"velero","uid":"u","resourceVersion":"9",
                                   "creationTimestamp":"2024-05-01T01:00:03Z","deletionTimestamp":"2024-05-02T00:00:00Z",
                                   "labels":{"a":"1"},"annotations":{"shadow.fleetscope.io/cluster-name":"member-1"},
                                   "ownerReferences":[{"apiVersion":"velero.io/v1","kind":"Schedule","name":"s",
                                                       "uid":"x","controller":true},{"kind":"K","name":"n"}]}})",
       R"(metadata { name: "b" namespace: "velero" resourceVersion: "9" creationTimestamp: 1714525203
                     deletionTimestamp: 1714608000 labels { key: "a" value: "1" }
                     annotations { key: "shadow.fleetscope.io/cluster-name" value: "member-1" }
                     ownerReferences { kind: "Schedule" name: "s" controller: true }
                     ownerReferences { kind: "K" name: "n" } cluster: "member-1" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectProto(convertVeleroBackupToTarnixBackup(Velero<velero::Backup>(c.json)), c.want);
  }
}

TEST(ConvertBackup, FixtureTowardsTheApi) {
  // The cluster is absent from Velero's own fields and is expected from the annotation, which
  // itself stays in the map. The ttl of 2592000 seconds is 30 days, and the expiration,
  // 1717117203, is exactly that much after the start, 1714525203.
  ExpectProto(convertVeleroBackupToTarnixBackup(Velero<velero::Backup>(ReadFixture("backup.json"))),
              R"(metadata { name: "nightly-20240501010003" namespace: "velero" resourceVersion: "123456"
                            creationTimestamp: 1714525203 cluster: "member-1"
                            labels { key: "velero.io/schedule-name" value: "nightly" }
                            labels { key: "velero.io/storage-location" value: "default" }
                            annotations { key: "shadow.fleetscope.io/cluster-name" value: "member-1" }
                            annotations { key: "velero.io/source-cluster-k8s-version" value: "v1.27.3" } }
                 spec { included_namespaces: "*" excluded_namespaces: "kube-system"
                        label_selector { matchExpressions { key: "tier" operator: "In" values: "web" values: "db" } }
                        snapshot_volumes: true ttl: 2592000 storage_location: "default" volume_snapshot_locations: "default"
                        hooks { resources { name: "freeze" included_namespaces: "db"
                                            label_selector { matchLabels { key: "app" value: "postgres" } }
                                            pre_hooks { exec { command: "/bin/sh" command: "-c" command: "sync"
                                                               container: "db" on_error: Fail } }
                                            post_hooks { exec { command: "/bin/true" } } } } }
                 status { version: 1 format_version: "1.1.0" expiration: 1717117203 phase: Completed
                          start_timestamp: 1714525203 completion_timestamp: 1714525330 warnings: 2
                          progress { items_backed_up: 120 total_items: 120 } })");
}

// The list path takes the record's texts over; the message is the same as from a copy.
TEST(ConvertBackup, TakingTheRecordOverGivesTheSameMessage) {
  // "empty" is a marker for a default record, not the name of a fixture; the next line tells the
  // two apart.
  for (const char* text : {"backup.json", "empty"}) {
    velero::Backup record = std::string(text) == "empty" ? velero::Backup{} : Velero<velero::Backup>(ReadFixture(text));
    // Gives both records an owner, so the owner loops of the copying and the consuming conversion
    // run even for the otherwise empty one.
    record.metadata.ownerReferences.push_back({"v1", "ConfigMap", "owner", "u", true, std::nullopt});
    // The copy has to be made first: once the record is moved from below, its contents can no
    // longer be relied on.
    tarnixvelero::Backup copied = convertVeleroBackupToTarnixBackup(record);
    tarnixvelero::Backup taken;
    convertVeleroBackupToTarnixBackup(std::move(record), &taken);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(copied, taken)) << "copied:\n"
                                                                                   << copied.DebugString() << "taken:\n"
                                                                                   << taken.DebugString();
  }
  velero::Restore restore;
  // At 26 characters this name exceeds the inline buffer of the common standard libraries'
  // strings, so moving it transfers a heap buffer instead of copying a few bytes.
  restore.metadata.name = "a-restore-with-a-long-name";
  // The cluster annotation makes the order inside the consuming conversion visible: the cluster
  // must be read before the annotation map is drained. The second entry checks that the rest of
  // the map arrives too.
  restore.metadata.annotations = {{"shadow.fleetscope.io/cluster-name", "member-1"}, {"x", "y"}};
  restore.spec.backupName = "b";
  restore.status.phase = "Completed";
  tarnixvelero::Restore copied = convertVeleroRestoreToTarnixRestore(restore);
  tarnixvelero::Restore taken;
  convertVeleroRestoreToTarnixRestore(std::move(restore), &taken);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(copied, taken)) << taken.DebugString();
  // Equality alone would also hold if both conversions lost the cluster, so its value is checked
  // directly.
  EXPECT_EQ(taken.metadata().cluster(), "member-1");
}

// ---- restores ------------------------------------------------------------------------------------

TEST(ConvertRestore, TowardsVelero) {
  // In the full case, the hook's two timeouts and the status's timestamps and URLs are given but
  // not wanted, as they are not carried towards Velero. The empty `restore_status {}` must come
  // out as {}, and the three post hooks show the difference between a filled exec, an empty exec
  // and no exec at all. A missing policy is the zero value and leaves its field out.
  struct Case {
    const char* name;
    const char* restore;
    const char* want;
  } cases[] = {
      {"no spec", R"(metadata { name: "r" })", R"({"metadata":{"name":"r"}})"},
      {"no policy leaves it out", R"(metadata { name: "r" } spec { backup_name: "b" })",
       R"({"metadata":{"name":"r"},"spec":{"backupName":"b"}})"},
      {"full",
       R"(metadata { name: "r" }
          spec { backup_name: "b" schedule_name: "s" included_namespaces: "a" excluded_namespaces: "b"
                 included_resources: "c" excluded_resources: "d" namespace_mapping { key: "a" value: "a2" }
                 label_selector { matchLabels { key: "k" value: "v" } } or_label_selectors {}
                 restore_pvs: true restore_status {} preserve_node_ports: true include_cluster_resources: true
                 existing_resource_policy: update
                 hooks { resources { name: "h" excluded_resources: "x"
                                     post_hooks { exec { command: "w" container: "c" exec_timeout: 5 wait_timeout: 6
                                                         on_error: Continue } }
                                     post_hooks { exec { } } post_hooks {} } } }
          status { phase: Completed validation_errors: "v" warnings: 3 errors: 4 failure_reason: "f"
                   start_timestamp: 9 completion_timestamp: 10 progress { items_restored: 1 total_items: 2 }
                   log_url: "l" results_url: "r" })",
       R"({"metadata":{"name":"r"},
           "spec":{"backupName":"b","scheduleName":"s","includedNamespaces":["a"],"excludedNamespaces":["b"],
                   "includedResources":["c"],"excludedResources":["d"],"namespaceMapping":{"a":"a2"},
                   "labelSelector":{"matchLabels":{"k":"v"}},"orLabelSelectors":[{}],"restorePVs":true,
                   "restoreStatus":{},"preserveNodePorts":true,"includeClusterResources":true,
                   "existingResourcePolicy":"update",
                   "hooks":{"resources":[{"name":"h","excludedResources":["x"],
                     "postHooks":[{"exec":{"command":["w"],"container":"c","onError":"Continue"}},{"exec":{}},{}]}]}},
           "status":{"phase":"Completed","validationErrors":["v"],"warnings":3,"errors":4,"failureReason":"f",
                     "progress":{"itemsRestored":1,"totalItems":2}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto restore = Proto<tarnixvelero::Restore>(c.restore);
    ExpectVeleroJson(convertTarnixRestoreToVeleroRestore(&restore), c.want);
  }
}

TEST(ConvertRestore, TowardsTheApi) {
  // The second post hook has no exec and must still appear, as `post_hooks {}`. The fixture's
  // restore_status holds one list, and the want leaves the other empty.
  ExpectProto(convertVeleroRestoreToTarnixRestore(Velero<velero::Restore>(ReadFixture("restore.json"))),
              R"(metadata { name: "restore-1" namespace: "velero" creationTimestamp: 1714636800 }
                 spec { backup_name: "nightly-20240501010003" existing_resource_policy: update
                        excluded_resources: "nodes" excluded_resources: "events"
                        namespace_mapping { key: "prod" value: "prod-copy" } restore_pvs: true
                        restore_status { included_resources: "deployments" }
                        hooks { resources { name: "warm"
                                            post_hooks { exec { command: "/warm" container: "app" on_error: Continue } }
                                            post_hooks {} } } }
                 status { completion_timestamp: 1714636980 errors: 1 phase: PartiallyFailed
                          progress { items_restored: 40 total_items: 41 } start_timestamp: 1714636801 warnings: 7 })");
  // "replace" is not a declared policy, so the field falls back to zero and is missing from the
  // want, while the spec stays. The warnings count is 2^32 + 1 and is cut to 1. No completion time
  // is given, so its 0 does not show either.
  ExpectProto(
      convertVeleroRestoreToTarnixRestore(Velero<velero::Restore>(R"({"spec":{"existingResourcePolicy":"replace",
                                               "hooks":{"resources":[{"postHooks":[{"exec":{"onError":"Fail"}}]}]}},
                                               "status":{"phase":"Completed","warnings":4294967297}})")),
      R"(metadata { creationTimestamp: -62135596800 }
                 spec { hooks { resources { post_hooks { exec { on_error: Fail } } } } }
                 status { phase: Completed warnings: 1 })");
}

// ---- schedules -----------------------------------------------------------------------------------

TEST(ConvertSchedule, TowardsVelero) {
  // The status's last_backup and next_backup are given but not wanted: the first is not written
  // back and the second is computed when reading. Inside the template, include_cluster_resources:
  // false becomes an unset field, and a ttl of 3600 becomes "1h0m0s".
  auto schedule = Proto<tarnixvelero::Schedule>(
      R"(metadata { name: "s" }
         spec { schedule: "CRON_TZ=Europe/Berlin 0 1 * * *" use_owner_references_in_backup: true paused: true
                template { included_namespaces: "app" ttl: 3600 include_cluster_resources: false
                           hooks { resources { post_hooks { exec { command: "x" on_error: Continue } } } } } }
         status { phase: Enabled last_backup: 5 validation_errors: "v" next_backup: 6 })");
  ExpectVeleroJson(convertTarnixScheduleToVeleroSchedule(&schedule),
                   R"({"metadata":{"name":"s"},
                       "spec":{"schedule":"CRON_TZ=Europe/Berlin 0 1 * * *","useOwnerReferencesInBackup":true,
                               "paused":true,
                               "template":{"includedNamespaces":["app"],"ttl":"1h0m0s",
                                 "hooks":{"resources":[{"post":[{"exec":{"command":["x"],"onError":"Continue"}}]}]}}},
                       "status":{"phase":"Enabled","validationErrors":["v"]}})");

  // The cron text is still valid, so parsing succeeds and the error must come from the template's
  // own conversion and be passed on unchanged by the schedule's.
  schedule.mutable_spec()->mutable_template_()->set_ttl(INT64_MAX);
  EXPECT_THAT(convertTarnixScheduleToVeleroSchedule(&schedule),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("ttl")));
}

TEST(ConvertSchedule, UnreadableCronTextIsRefusedBeforeWriting) {
  // The first case has no spec at all. Reading its schedule then gives the default empty text, so
  // it fails with the same message as the second, where the text is explicitly empty. The next two
  // have too few fields, and the last has five valid fields behind an unknown time zone.
  struct Case {
    const char* schedule;
    const char* message;
  } cases[] = {
      {R"(metadata { name: "s" })", "empty spec string"},
      {R"(metadata { name: "s" } spec { schedule: "" })", "empty spec string"},
      {R"(metadata { name: "s" } spec { schedule: "0 1 * *" })", "expected exactly 5 fields, found 4"},
      {R"(metadata { name: "s" } spec { schedule: "every day" })", "expected exactly 5 fields, found 2"},
      {R"(metadata { name: "s" } spec { schedule: "TZ=Nowhere/City 0 1 * * *" })", "provided bad location"},
  };
  for (const auto& c : cases) {
    auto schedule = Proto<tarnixvelero::Schedule>(c.schedule);
    // The parser's own message has to reach the caller, together with the invalid-argument code.
    EXPECT_THAT(convertTarnixScheduleToVeleroSchedule(&schedule),
                StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr(c.message)));
  }
}

// Turns an RFC 3339 text into the clock type the conversions expect. The text must be readable,
// since the parsed time is dereferenced at once, and its date must fit the clock's range, which
// the zero time of year 1 does not when the clock counts nanoseconds.
std::chrono::system_clock::time_point Now(const char* rfc3339) {
  return std::chrono::system_clock::time_point{velero::ParseTime(rfc3339)->time_since_epoch()};
}

TEST(ConvertSchedule, TowardsTheApiWithItsNextRun) {
  // Daily at 01:00 Berlin time (23:00 UTC in summer); the last backup ran yesterday at 01:00.
  const char* json = R"({"metadata":{"name":"nightly","creationTimestamp":"2024-04-01T00:00:00Z"},
                         "spec":{"schedule":"CRON_TZ=Europe/Berlin 0 1 * * *","template":{"ttl":"168h0m0s"}},
                         "status":{"lastBackup":"2024-05-01T23:00:00Z","phase":"Enabled"}})";
  // The base is the last backup, 1714604400, not the older creation time. Its first following run
  // is one day later, 1714690800, and the template's 168 hours become 604800 seconds.
  auto schedule = Velero<velero::Schedule>(json);
  // Read today at 00:30 Berlin time: today 01:00.
  ExpectProto(convertVeleroScheduleToTarnixSchedule(schedule, Now("2024-05-02T22:30:00Z")),
              R"(metadata { name: "nightly" creationTimestamp: 1711929600 }
                 spec { schedule: "CRON_TZ=Europe/Berlin 0 1 * * *" template { ttl: 604800 } }
                 status { last_backup: 1714604400 phase: Enabled next_backup: 1714690800 })");
  // Read today at 02:00 Berlin time: tomorrow 01:00.
  auto late = convertVeleroScheduleToTarnixSchedule(schedule, Now("2024-05-03T00:00:00Z"));
  // The first run, 1714690800, has passed by an hour, so the search restarts from now and gives
  // the run 86400 seconds later.
  EXPECT_EQ(late.status().next_backup(), 1714777200);
  // Exactly at t1, and a fraction of a second after it.
  EXPECT_EQ(convertVeleroScheduleToTarnixSchedule(schedule, Now("2024-05-02T23:00:00Z")).status().next_backup(),
            1714690800);
  // In whole seconds this time equals the first run. The extra millisecond alone decides that the
  // run has passed, so comparing rounded seconds would wrongly return 1714690800 again.
  EXPECT_EQ(convertVeleroScheduleToTarnixSchedule(schedule, Now("2024-05-02T23:00:00Z") + std::chrono::milliseconds{1})
                .status()
                .next_backup(),
            1714777200);

  // Without a last backup the creation time is the base.
  schedule.status.lastBackup.reset();
  // Creation, 1711929600, is midnight UTC on 1 April, or 02:00 in Berlin, so that day's 01:00 run
  // is already over. The next is at 23:00 UTC, 23 hours later. The reading time lies a month
  // before that, so the first run is returned as it is.
  EXPECT_EQ(convertVeleroScheduleToTarnixSchedule(schedule, Now("2024-03-01T00:00:00Z")).status().next_backup(),
            1711929600 + 23 * 3600);
}

// Covers objects with neither a last backup nor a creation time, where the base falls back to the
// zero time. A cron that never fires reports -62135596800, while one that cannot be parsed reports
// 0, so the two stay distinguishable.
TEST(ConvertSchedule, TowardsTheApiEdgeCases) {
  auto now = Now("2024-05-02T12:00:00Z");
  // An impossible date never runs.
  ExpectProto(convertVeleroScheduleToTarnixSchedule(
                  Velero<velero::Schedule>(R"({"spec":{"schedule":"TZ=UTC 0 0 30 2 *"}})"), now),
              R"(metadata { creationTimestamp: -62135596800 } spec { schedule: "TZ=UTC 0 0 30 2 *" }
                 status { next_backup: -62135596800 })");
  // An unreadable schedule reads with no next run; an empty object still has a status.
  ExpectProto(convertVeleroScheduleToTarnixSchedule(
                  Velero<velero::Schedule>(R"({"metadata":{"name":"bad"},"spec":{"schedule":"whenever"}})"), now),
              R"(metadata { name: "bad" creationTimestamp: -62135596800 } spec { schedule: "whenever" } status {})");
  // The empty cron text fails to parse, which gives a next run of 0 and no error. The spec is
  // omitted because it equals a default one, but the status message is created regardless.
  ExpectProto(convertVeleroScheduleToTarnixSchedule(velero::Schedule{}, now),
              R"(metadata { creationTimestamp: -62135596800 } status {})");
  // Counting hourly from year 1, the first run is long past, so the interval is counted from now
  // instead: 12:00 UTC plus one hour is 1714654800.
  ExpectProto(
      convertVeleroScheduleToTarnixSchedule(
          Velero<velero::Schedule>(R"({"spec":{"schedule":"TZ=UTC @every 1h"},"status":{"phase":"New"}})"), now),
      R"(metadata { creationTimestamp: -62135596800 } spec { schedule: "TZ=UTC @every 1h" }
                 status { phase: New next_backup: 1714654800 })");
}

TEST(ScheduleNextTimeTest, PicksTheRunAfterNowOnceTheFirstHasPassed) {
  // The base is itself a run time of this cron. The search looks strictly after it, so the first
  // candidate is 2 May at 01:00, 1714611600.
  velero::Time base = *velero::ParseTime("2024-05-01T01:00:00Z");
  EXPECT_EQ(*ScheduleNextTime("TZ=UTC 0 1 * * *", base, Now("2024-05-02T00:30:00Z")), 1714611600);
  // One hour after that candidate, the result moves on to 3 May at 01:00, 1714698000.
  EXPECT_EQ(*ScheduleNextTime("TZ=UTC 0 1 * * *", base, Now("2024-05-02T02:00:00Z")), 1714698000);
  // Neither the search from the base nor the one from now finds a run, and the missing time is
  // reported as the zero time's seconds.
  EXPECT_EQ(*ScheduleNextTime("TZ=UTC 0 0 30 2 *", base, Now("2024-05-02T02:00:00Z")), -62135596800);
  // Unlike the schedule conversion, which shows 0 in this case, the function itself returns the
  // parser's error.
  EXPECT_THAT(ScheduleNextTime("", base, Now("2024-05-02T02:00:00Z")),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("empty spec string")));
}

// Around t1 and for crons that never fire, with every base; computed without overflow (the zero
// time of year 1 is far outside the clock's nanosecond range).
TEST(ScheduleNextTimeTest, BoundariesAndCronsThatNeverFire) {
  using std::chrono::nanoseconds;
  const velero::Time base = *velero::ParseTime("2024-05-01T01:00:00Z");
  // Its seconds fit in 64 bits but its nanoseconds do not, so it is held in the whole-second type
  // and not in the clock's.
  const velero::Time zero{std::chrono::seconds{velero::kZeroTimeUnixSeconds}};
  const auto t1 = Now("2024-05-02T01:00:00Z");  // the first run after base
  struct Case {
    const char* name;
    const char* cron;
    velero::Time base;
    // The table adds single nanoseconds to this type, which converts implicitly only where the
    // system clock is at least that fine.
    std::chrono::system_clock::time_point now;
    std::int64_t want;
  };
  // A run exactly at now still counts as next; one nanosecond later it has passed. One nanosecond
  // before, now floors to 00:59:59, which is below the first run, so that run is kept. In the 1960
  // case now is negative in Unix seconds but still later than the zero time. In the last case now
  // floors to t1, and the search strictly after t1 gives 3 May, 1714698000.
  const Case cases[] = {
      {"now exactly at t1", "TZ=UTC 0 1 * * *", base, t1, 1714611600},
      {"now a nanosecond past t1", "TZ=UTC 0 1 * * *", base, t1 + nanoseconds(1), 1714698000},
      {"now a nanosecond before t1", "TZ=UTC 0 1 * * *", base, t1 - nanoseconds(1), 1714611600},
      {"31 February never fires", "TZ=UTC 0 0 31 2 *", base, t1, velero::kZeroTimeUnixSeconds},
      {"30 February from the zero time", "TZ=UTC 0 0 30 2 *", zero, t1, velero::kZeroTimeUnixSeconds},
      {"31 February before 1970", "TZ=UTC 0 0 31 2 *", base, Now("1960-01-01T00:00:00Z"), velero::kZeroTimeUnixSeconds},
      {"daily from the zero time", "TZ=UTC 0 1 * * *", zero, t1 + nanoseconds(1), 1714698000},
  };
  for (const auto& c : cases) {
    auto got = ScheduleNextTime(c.cron, c.base, c.now);
    // A failure ends the whole test here, so the remaining cases do not run; the case's name is
    // streamed because no trace is set.
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// ---- storage locations ---------------------------------------------------------------------------

TEST(ConvertBSL, TowardsVelero) {
  // In the full case the CA certificate and both status times are given but not wanted, as they
  // are not carried. The credential's `optional: false` and the validation frequency of 0
  // disappear as well, while a sync period of 60 becomes "1m0s". Without an access mode the
  // enumeration is zero and its field is left out.
  struct Case {
    const char* name;
    const char* location;
    const char* want;
  } cases[] = {
      {"no spec", R"(metadata { name: "l" })", R"({"metadata":{"name":"l"}})"},
      {"spec without access mode", R"(metadata { name: "l" } spec { provider: "aws" })",
       R"({"metadata":{"name":"l"},"spec":{"provider":"aws"}})"},
      {"full",
       R"(metadata { name: "l" }
          spec { provider: "aws" config { key: "region" value: "minio" } default: true access_mode: ReadWrite
                 credential { name: "cloud-credentials" key: "cloud" optional: false }
                 object_storage { bucket: "velero" prefix: "p" ca_cert: "Y2E=" }
                 backup_sync_period: 60 validation_frequency: 0 }
          status { phase: Available access_mode: ReadOnly last_synced_time: 5 last_validation_time: 6
                   message: "m" last_synced_revision: "r" })",
       R"({"metadata":{"name":"l"},
           "spec":{"provider":"aws","config":{"region":"minio"},"default":true,"accessMode":"ReadWrite",
                   "credential":{"name":"cloud-credentials","key":"cloud"},
                   "objectStorage":{"bucket":"velero","prefix":"p"},"backupSyncPeriod":"1m0s"},
           "status":{"phase":"Available","accessMode":"ReadOnly","message":"m","lastSyncedRevision":"r"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto location = Proto<tarnixvelero::BackupStorageLocation>(c.location);
    ExpectVeleroJson(convertTarnixBSLToVeleroBSL(&location), c.want);
  }
  // One second beyond the largest convertible duration. The error must name validation_frequency,
  // which shows that the field name passed to the range check belongs to the failing field and not
  // to the sync period.
  auto location =
      Proto<tarnixvelero::BackupStorageLocation>(R"(metadata { name: "l" } spec { validation_frequency: 9223372037 })");
  EXPECT_THAT(convertTarnixBSLToVeleroBSL(&location),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr("validation_frequency")));
}

TEST(ConvertBSL, TowardsTheApi) {
  // The path-style setting is wanted as the text "true": config is a map of strings, unlike the
  // location's own `default` flag, which is a boolean.
  ExpectProto(
      convertVeleroBSLToTarnixBSL(Velero<velero::BackupStorageLocation>(ReadFixture("backupstoragelocation.json"))),
      R"(metadata { name: "default" namespace: "velero" creationTimestamp: 1704880800 }
                 spec { access_mode: ReadWrite provider: "aws" default: true
                        config { key: "region" value: "minio" } config { key: "s3ForcePathStyle" value: "true" }
                        config { key: "s3Url" value: "http://minio.velero.svc:9000" }
                        credential { key: "cloud" name: "cloud-credentials" }
                        object_storage { bucket: "velero" prefix: "cluster-a" } }
                 status { phase: Available last_synced_time: 1714636830 last_validation_time: 1714636831 })");
  // Neither "WriteOnly" nor "Gone" is a declared name, so both enumerations read as zero. The
  // status message remains although it shows no field, because the Velero status was not empty,
  // and a credential with nothing but its optional flag is still carried.
  ExpectProto(convertVeleroBSLToTarnixBSL(Velero<velero::BackupStorageLocation>(
                  R"({"spec":{"accessMode":"WriteOnly","credential":{"optional":true}},"status":{"phase":"Gone"}})")),
              R"(metadata { creationTimestamp: -62135596800 } spec { credential { optional: true } } status {})");
}

// ---- snapshot classes and resource lists ---------------------------------------------------------

TEST(ConvertVSC, TowardsTheApi) {
  // Driver, deletion policy and parameters sit at the top level of the message, with no spec
  // around them. The deletion policy is carried as plain text, not as an enumeration.
  ExpectProto(convertVSCToTarnixVSC(Velero<velero::VolumeSnapshotClass>(ReadFixture("volumesnapshotclass.json"))),
              R"(metadata { name: "csi-hostpath-snapclass" creationTimestamp: 1704880800
                            labels { key: "velero.io/csi-volumesnapshot-class" value: "true" } }
                 driver: "hostpath.csi.k8s.io" deletion_policy: "Retain"
                 parameters { key: "csi.storage.k8s.io/snapshotter-secret-name" value: "snap" })");
}

TEST(ConvertResourceList, CopiesEveryField) {
  // The second resource is empty and must still appear in the result, so entries are neither
  // filtered nor merged.
  auto list = Proto<vorlanclusters::APIResourceList>(
      R"(groupVersion: "apps/v1"
         resources { name: "deployments" namespaced: true group: "apps" version: "v1" kind: "Deployment" }
         resources {})");
  ExpectProto(convertResourceListTarnixResourceList(list),
              R"(groupVersion: "apps/v1"
                 resources { name: "deployments" namespaced: true group: "apps" version: "v1" kind: "Deployment" }
                 resources {})");
}

}  // namespace
}  // namespace tarnix::bff
