/*
 * Checks the JSON reading and writing of the Velero records against fixtures and hand-written
 * texts. Fixture tests go through RoundTrip, which decodes a fixture, encodes the record, holds
 * the written JSON against the fixture with ExpectSubsetOf, then decodes it again and compares the
 * records. The record it returns is then checked field by field. The remaining tests pin the exact
 * output for empty and set values, the reading of null, and the status and key path of errors.
 */
#include "pkg/velero/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/status_matchers.h"
#include "testsupport/velero/fixtures.h"

namespace tarnix::velero {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;
using testsupport::velero::ReadFixture;

using ::testing::HasSubstr;

// Every key/value the encoder wrote appears in `original` with the same value.
void ExpectSubsetOf(const nlohmann::json& written, const nlohmann::json& original, const std::string& path = "") {
  // The comparison runs one way: a key that is only in the fixture is accepted, since empty values
  // and unmodelled keys are not written. A written `{}` therefore matches any fixture object.
  if (written.is_object() && original.is_object()) {
    for (const auto& [key, value] : written.items()) {
      // This must come before the lookup below, because operator[] on a const nlohmann object
      // requires the key to exist. A failure leaves this call only; callers up the recursion go
      // on.
      ASSERT_TRUE(original.contains(key)) << path << "." << key << " was not in the fixture";
      ExpectSubsetOf(value, original[key], path + "." + key);
    }
  } else if (written.is_array() && original.is_array()) {
    // A dropped element would pair later ones with the wrong fixture entries, so sizes must match
    // exactly.
    ASSERT_EQ(written.size(), original.size()) << path;
    for (std::size_t i = 0; i < written.size(); ++i) {
      ExpectSubsetOf(written[i], original[i], path + "[" + std::to_string(i) + "]");
    }
  } else {
    // Scalars land here, and so do mismatched kinds such as an object against an array, which
    // compare unequal.
    EXPECT_EQ(written, original) << path;
  }
}

template <typename T>
T RoundTrip(const std::string& fixture) {
  std::string text = ReadFixture(fixture);
  StatusOr<T> decoded = DecodeJSON<T>(text);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. On
  // failure the caller gets an empty record and its own checks run on defaults.
  EXPECT_THAT(decoded, IsOk());
  if (!decoded.ok()) return T{};
  std::string encoded = StructToString(*decoded);
  ExpectSubsetOf(nlohmann::json::parse(encoded), nlohmann::json::parse(text));
  // The subset check can't notice a decoded value that the encoder left out; comparing whole
  // records after a second decode does.
  StatusOr<T> again = DecodeJSON<T>(encoded);
  EXPECT_THAT(again, IsOk());
  if (again.ok()) {
    EXPECT_TRUE(*again == *decoded) << encoded;
  }
  return *decoded;
}

TEST(VeleroJson, BackupFixtureReadsEveryModelledField) {
  Backup backup = RoundTrip<Backup>("backup.json");
  EXPECT_EQ(backup.typeMeta.kind, "Backup");
  EXPECT_EQ(backup.metadata.name, "nightly-20240501010003");
  EXPECT_EQ(backup.metadata.generation, 5);
  // 1714525203 is 2024-05-01T01:00:03Z. The expiration checked at the end is 2592000 seconds
  // later, exactly the 720 hours of the ttl.
  EXPECT_EQ(UnixSeconds(backup.metadata.creationTimestamp), 1714525203);
  EXPECT_EQ(backup.metadata.annotations.at("shadow.fleetscope.io/cluster-name"), "member-1");
  EXPECT_EQ(backup.spec.ttl, std::chrono::hours{720});
  EXPECT_EQ(backup.spec.csiSnapshotTimeout, std::chrono::minutes{10});
  // Comparing whole optionals keeps true, false and absent apart; a missing key would not pass for
  // false.
  EXPECT_EQ(backup.spec.snapshotVolumes, std::optional<bool>(true));
  EXPECT_EQ(backup.spec.defaultVolumesToFsBackup, std::optional<bool>(false));
  EXPECT_EQ(backup.spec.includeClusterResources, std::nullopt);
  ASSERT_TRUE(backup.spec.labelSelector.has_value());
  EXPECT_EQ(backup.spec.labelSelector->matchExpressions.at(0).operator_, "In");
  ASSERT_EQ(backup.spec.hooks.resources.size(), 1u);
  const auto& hook = backup.spec.hooks.resources[0];
  ASSERT_EQ(hook.pre.size(), 1u);
  EXPECT_EQ(hook.pre[0].exec->onError, "Fail");
  EXPECT_EQ(hook.pre[0].exec->timeout, std::chrono::seconds{30});
  EXPECT_EQ(hook.post[0].exec->command, std::vector<std::string>{"/bin/true"});
  EXPECT_EQ(backup.status.phase, "Completed");
  EXPECT_EQ(backup.status.progress->itemsBackedUp, 120);
  EXPECT_EQ(UnixSeconds(backup.status.expiration), 1717117203);
}

TEST(VeleroJson, OtherFixturesRoundTrip) {
  Restore restore = RoundTrip<Restore>("restore.json");
  EXPECT_EQ(restore.spec.existingResourcePolicy, "update");
  ASSERT_EQ(restore.spec.hooks.resources.at(0).postHooks.size(), 2u);  // the init hook is kept as an empty hook
  EXPECT_EQ(restore.spec.hooks.resources[0].postHooks[0].exec->waitTimeout, std::chrono::minutes{5});
  EXPECT_FALSE(restore.spec.hooks.resources[0].postHooks[1].exec.has_value());
  EXPECT_EQ(restore.status.warnings, 7);

  Schedule schedule = RoundTrip<Schedule>("schedule.json");
  EXPECT_EQ(schedule.spec.schedule, "CRON_TZ=Europe/Berlin 0 1 * * *");
  EXPECT_EQ(schedule.spec.template_.ttl, std::chrono::hours{168});
  EXPECT_EQ(schedule.spec.useOwnerReferencesInBackup, std::optional<bool>(false));

  BackupStorageLocation location = RoundTrip<BackupStorageLocation>("backupstoragelocation.json");
  EXPECT_TRUE(location.spec.default_);
  EXPECT_EQ(location.spec.objectStorage->caCert, "LS0tLS1CRUdJTi0tLS0t");
  EXPECT_EQ(location.spec.backupSyncPeriod, std::optional<Duration>(std::chrono::minutes{1}));
  EXPECT_EQ(location.spec.config.at("s3Url"), "http://minio.velero.svc:9000");

  VolumeSnapshotClass snapshot_class = RoundTrip<VolumeSnapshotClass>("volumesnapshotclass.json");
  EXPECT_EQ(snapshot_class.deletionPolicy, "Retain");
}

TEST(VeleroJson, EmptyValuesAreLeftOut) {
  EXPECT_EQ(StructToString(Backup{}), "{}");
  // For an optional, being set is what counts: false and an all-zero BackupProgress are written
  // once assigned, the latter as `{}`.
  Backup backup;
  backup.spec.includeClusterResources = false;  // set, though false
  backup.spec.hooks.resources.emplace_back();   // one empty element stays one element
  backup.status.progress = BackupProgress{};
  EXPECT_EQ(StructToString(backup),
            R"({"spec":{"hooks":{"resources":[{}]},"includeClusterResources":false},"status":{"progress":{}}})");

  BackupStorageLocation location;
  location.spec.validationFrequency = Duration{0};  // set to zero: disables validation
  EXPECT_EQ(StructToString(location), R"({"spec":{"validationFrequency":"0s"}})");
}

TEST(VeleroJson, DeleteBackupRequestIsWrittenAsVeleroExpects) {
  DeleteBackupRequest request;
  request.typeMeta = {"velero.io/v1", "DeleteBackupRequest"};
  request.metadata.generateName = "b1-";
  request.metadata.namespace_ = "velero";
  request.metadata.labels = {{"velero.io/backup-name", "b1"}, {"velero.io/backup-uid", "u-1"}};
  request.spec.backupName = "b1";
  // The text is compared exactly, so key order matters: keys are alphabetical, not in the order of
  // the struct's fields.
  EXPECT_EQ(StructToString(request),
            R"({"apiVersion":"velero.io/v1","kind":"DeleteBackupRequest","metadata":{"generateName":"b1-",)"
            R"("labels":{"velero.io/backup-name":"b1","velero.io/backup-uid":"u-1"},"namespace":"velero"},)"
            R"("spec":{"backupName":"b1"}})");
}

TEST(VeleroJson, NullReadsAsAbsent) {
  StatusOr<Backup> backup = DecodeJSON<Backup>(
      R"({"metadata":{"labels":null,"creationTimestamp":null},"spec":null,"status":{"phase":null,
          "validationErrors":[null,"x"]}})");
  ASSERT_THAT(backup, IsOk());
  // A null array element keeps its place as an empty text, so the elements after it don't shift.
  EXPECT_EQ(backup->status.validationErrors, (std::vector<std::string>{"", "x"}));
  backup->status.validationErrors.clear();
  EXPECT_TRUE(*backup == Backup{});
  EXPECT_THAT(DecodeJSON<Backup>("null"), IsOk());
}

TEST(VeleroJson, BadInputIsAnError) {
  // Nested rows expect the key path with array indexes in front of the reason.
  // 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit integer but not the signed
  // fields of the records.
  struct Case {
    const char* text;
    const char* message_part;
  } cases[] = {
      {"", "decode JSON"},
      {"{", "decode JSON"},
      {"{} {}", "decode JSON"},
      {"[]", "expected an object, found array"},
      {R"({"spec":{"ttl":5}})", "spec: ttl: expected a duration text"},
      {R"({"spec":{"ttl":"5 days"}})", "spec: ttl: invalid duration"},
      {R"({"spec":{"includedNamespaces":"a"}})", "spec: includedNamespaces: expected an array"},
      {R"({"spec":{"hooks":{"resources":[{"pre":[{"exec":{"command":[1]}}]}]}}})",
       "spec: hooks: resources[0]: pre[0]: exec: command[0]: expected a string"},
      {R"({"status":{"warnings":1.5}})", "status: warnings: expected an integer"},
      {R"({"status":{"warnings":"1"}})", "status: warnings: expected an integer"},
      {R"({"status":{"warnings":18446744073709551615}})", "overflows"},
      {R"({"spec":{"snapshotVolumes":"true"}})", "spec: snapshotVolumes: expected a boolean"},
      {R"({"metadata":{"creationTimestamp":"yesterday"}})", "metadata: creationTimestamp: invalid RFC 3339 time"},
      {R"({"metadata":{"labels":{"a":1}}})", "metadata: labels: a: expected a string"},
      {R"({"metadata":"x"})", "metadata: expected an object"},
  };
  for (const auto& c : cases) {
    StatusOr<Backup> decoded = DecodeJSON<Backup>(c.text);
    EXPECT_THAT(decoded.status(), StatusIs(grpc::StatusCode::UNKNOWN, HasSubstr(c.message_part))) << c.text;
  }
}

TEST(VeleroJson, InvalidUtf8IsReplacedNotFatal) {
  Backup backup;
  // Byte 0xff can't occur in UTF-8, and nlohmann's dump throws on it by default. The expected text
  // holds ef bf bd instead, the encoding of U+FFFD.
  backup.metadata.name = std::string("bad\xff", 4);
  EXPECT_EQ(StructToString(backup), "{\"metadata\":{\"name\":\"bad\xef\xbf\xbd\"}}");
}

}  // namespace
}  // namespace tarnix::velero
