/*
 * Checks the conversions between enumeration values and names, and the wire and JSON forms of the
 * messages that carry them. The name tests go through EnumName, EnumFromName and the
 * per-enumeration tables, with expected numbers written out so that renumbering a value fails
 * here. The JSON tests print and parse through the two helpers below and look for fragments of the
 * text, so they do not depend on field order.
 */
#include "api/enumutil/enumutil.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>

#include "tarnix.io/api/storage/v1alpha1/volumesnapshotclass.pb.h"
#include "tarnix.io/api/tarnixcluster/v1alpha1/tarnixcluster.pb.h"
#include "tarnix.io/api/types/objectmeta.pb.h"
#include "tarnix.io/api/types/page.pb.h"
#include "tarnix.io/api/types/types.pb.h"
#include "tarnix.io/api/velero/v1alpha1/backup.pb.h"
#include "tarnix.io/api/velero/v1alpha1/backupstoragelocation.pb.h"
#include "tarnix.io/api/velero/v1alpha1/restore.pb.h"
#include "tarnix.io/api/velero/v1alpha1/schedule.pb.h"

namespace tarnix::enumutil {
namespace {

namespace types = ::tarnix::io::api::types;
namespace velero = ::tarnix::io::api::velero::v1alpha1;
namespace storage = ::tarnix::io::api::storage::v1alpha1;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;

// Prints fields that hold their default value too, which proto3 JSON otherwise leaves out; several
// tests look for such fields. A failure is recorded but does not stop the caller, which then gets
// whatever text was written.
std::string ToJson(const google::protobuf::Message& message) {
  JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &json, options).ok());
  return json;
}

// Parses with the default options, which reject unknown field names, so a misspelt key fails the
// test instead of leaving the field at its default.
template <typename M>
M FromJson(const std::string& json) {
  M message;
  auto status = google::protobuf::util::JsonStringToMessage(json, &message, JsonParseOptions());
  EXPECT_TRUE(status.ok()) << json << ": " << status.ToString();
  return message;
}

TEST(EnumName, DeclaredValuesKeepTheirExactNames) {
  // The names are computed while the table is built, which lets values of different enumeration
  // types share one list.
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {EnumName(types::desc), "desc"},
      {EnumName(types::asc), "asc"},
      {EnumName(types::SORT_BY_UNSPECIFIED), "SORT_BY_UNSPECIFIED"},
      {EnumName(types::created_at), "created_at"},
      {EnumName(types::Not_Ready), "Not_Ready"},
      {EnumName(types::True), "True"},
      {EnumName(velero::RestoreSpec::none), "none"},
      {EnumName(velero::ExecHook::Continue), "Continue"},
      {EnumName(velero::ExecRestoreHook::RESTORE_HOOK_ERROR_MODE_UNSPECIFIED), "RESTORE_HOOK_ERROR_MODE_UNSPECIFIED"},
      {EnumName(velero::ReadWrite), "ReadWrite"},
      {EnumName(storage::VolumeSnapshotClass::PHASE_UNSPECIFIED_HE), "PHASE_UNSPECIFIED_HE"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EnumName, UndeclaredNumbersNameThemselvesInDigits) {
  // The cast is how a number from a newer peer would look to this code: the enumeration type holds
  // it although no name is declared.
  EXPECT_EQ(EnumName(static_cast<types::SortBy>(7)), "7");
  EXPECT_EQ(EnumName(static_cast<types::WorkloadState>(4)), "4");  // the gap between Not_Ready and Stopped
  EXPECT_EQ(EnumName(static_cast<velero::BackupStatus_BackupPhase>(12)), "12");
  // Negative numbers keep their sign, as the number is printed as a signed int.
  EXPECT_EQ(EnumName(static_cast<velero::RestoreSpec_PolicyType>(-1)), "-1");
  // The generated name function alone gives an empty text here.
  EXPECT_EQ(velero::BackupStatus_BackupPhase_Name(static_cast<velero::BackupStatus_BackupPhase>(12)), "");
}

TEST(EnumNameTable, DeclaredNamesOnlyAndCaseSensitive) {
  struct Case {
    // A reference is enough because the accessors return tables that live until the program ends.
    const EnumNameTable& table;
    std::string name;
    int want;
  };
  // The same name can have different numbers in different enumerations: "Completed" is 6 for a
  // backup and 4 for a restore, so a lookup must use the table of the right type. Text in another
  // case, empty text and digits such as "6" all give 0.
  const Case cases[] = {
      {BackupStatus_BackupPhase_value(), "Completed", 6},
      {RestoreStatus_RestorePhase_value(), "Completed", 4},
      {BackupStatus_BackupPhase_value(), "Failed", 8},
      {RestoreStatus_RestorePhase_value(), "Failed", 6},
      {BackupStatus_BackupPhase_value(), "completed", 0},
      {BackupStatus_BackupPhase_value(), "", 0},
      {BackupStatus_BackupPhase_value(), "6", 0},
      {ScheduleStatus_SchedulePhase_value(), "Enabled", 2},
      {RestoreSpec_PolicyType_value(), "update", 2},
      {RestoreSpec_PolicyType_value(), "Update", 0},
      {ExecHook_HookErrorMode_value(), "Fail", 2},
      {ExecRestoreHook_HookErrorMode_value(), "Continue", 1},
      {ExecRestoreHook_HookErrorMode_value(), "BACKUP_HOOK_ERROR_MODE_UNSPECIFIED", 0},
      {BackupStorageLocationAccessMode_value(), "ReadOnly", 1},
      {BackupStorageLocationStatus_BackupStorageLocationPhase_value(), "Unavailable", 2},
      {BackupStorageLocationStatus_BackupStorageLocationPhase_value(), "Unknown", 0},
  };
  for (const auto& c : cases) {
    // The message names the enumeration as well, since the name alone appears in several rows.
    EXPECT_EQ(c.table.Number(c.name), c.want) << c.table.descriptor().full_name() << " " << c.name;
  }
  // Every declared name is in the table, the zero value's included.
  EXPECT_EQ(BackupStatus_BackupPhase_value().size(), 10u);
  EXPECT_TRUE(BackupStatus_BackupPhase_value().Contains("BACKUP_PHASE_UNSPECIFIED"));
  // The trailing space matters: lookups do not trim their input.
  EXPECT_FALSE(BackupStatus_BackupPhase_value().Contains("Completed "));
  EXPECT_EQ(EnumFromName<types::SortBy>("created_at"), types::created_at);
  // The JSON-style spelling is not a declared name, so it falls back to the zero value.
  EXPECT_EQ(EnumFromName<types::SortBy>("createdAt"), types::SORT_BY_UNSPECIFIED);
}

// Proto3 enumerations are open: a number the enumeration does not declare travels unchanged.
TEST(EnumWire, UndeclaredNumberSurvivesRoundTrip) {
  velero::ListBackupsRequest request;
  request.set_sort_by(static_cast<types::SortBy>(7));
  velero::BackupStatus status;
  status.set_phase(static_cast<velero::BackupStatus_BackupPhase>(12));
  velero::RestoreStatus restore_status;
  // A number above 127 takes more than one byte as a varint: 1000 is written as 0xe8 0x07.
  restore_status.set_phase(static_cast<velero::RestoreStatus_RestorePhase>(1000));

  velero::ListBackupsRequest request_back;
  ASSERT_TRUE(request_back.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(request_back.sort_by()), 7);
  EXPECT_EQ(EnumName(request_back.sort_by()), "7");
  // Equal bytes show that the number was kept as it was, neither dropped nor reset to 0.
  EXPECT_EQ(request_back.SerializeAsString(), request.SerializeAsString());

  velero::BackupStatus status_back;
  ASSERT_TRUE(status_back.ParseFromString(status.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(status_back.phase()), 12);
  EXPECT_EQ(EnumName(status_back.phase()), "12");

  velero::RestoreStatus restore_back;
  ASSERT_TRUE(restore_back.ParseFromString(restore_status.SerializeAsString()));
  EXPECT_EQ(EnumName(restore_back.phase()), "1000");
}

// The static_asserts make a changed number or a missing constant a build error; the checks after
// them need the descriptors and so run as a test.
TEST(PhaseEnums, ValueNewCompilesAndKeepsItsName) {
  static_assert(velero::BackupStatus_BackupPhase_New == 1);
  static_assert(velero::RestoreStatus_RestorePhase_New == 1);
  static_assert(velero::ScheduleStatus_SchedulePhase_New == 1);
  // The other class-scope aliases stay.
  static_assert(velero::BackupStatus::Completed == 6);
  static_assert(velero::RestoreStatus::Completed == 4);
  static_assert(velero::ScheduleStatus::Enabled == 2);

  EXPECT_EQ(EnumName(velero::BackupStatus_BackupPhase_New), "New");
  EXPECT_EQ(EnumName(velero::RestoreStatus_RestorePhase_New), "New");
  EXPECT_EQ(EnumName(velero::ScheduleStatus_SchedulePhase_New), "New");
  // The opposite direction: the text "New" has to lead back to the same constant.
  EXPECT_EQ(EnumFromName<velero::BackupStatus_BackupPhase>("New"), velero::BackupStatus_BackupPhase_New);
  EXPECT_EQ(RestoreStatus_RestorePhase_value().Number("New"), 1);
  EXPECT_EQ(ScheduleStatus_SchedulePhase_value().Number("New"), 1);

  velero::Backup backup;
  backup.mutable_status()->set_phase(velero::BackupStatus_BackupPhase_New);
  // JSON writes an enumeration value as its name, so this text depends on the declared spelling.
  EXPECT_NE(ToJson(backup).find(R"("phase":"New")"), std::string::npos);
}

TEST(Json, SnakeCaseFieldsUseCamelCaseNames) {
  types::Pagination page;
  page.set_page_size(20);
  EXPECT_NE(ToJson(page).find(R"("pageSize":20)"), std::string::npos) << ToJson(page);

  types::ObjectMeta meta;
  meta.set_workspace_alias("ws");
  // C++ accessors are in lower case whatever the field's spelling, so only the JSON text shows the
  // capital V.
  meta.set_resourceversion("42");
  const std::string json = ToJson(meta);
  EXPECT_NE(json.find(R"("workspaceAlias":"ws")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("resourceVersion":"42")"), std::string::npos) << json;

  // Both the JSON name and the field name are read.
  EXPECT_EQ(FromJson<types::Pagination>(R"({"pageSize":5})").page_size(), 5);
  // A client that sends the proto field name is understood as well, although printing uses the
  // JSON name.
  EXPECT_EQ(FromJson<types::Pagination>(R"({"page_size":6})").page_size(), 6);
  EXPECT_EQ(FromJson<types::ObjectMeta>(R"({"workspaceAlias":"a"})").workspace_alias(), "a");
  EXPECT_EQ(FromJson<types::ObjectMeta>(R"({"workspace_alias":"b"})").workspace_alias(), "b");

  // Asks the descriptors directly, without filling a message. The default JSON name drops each
  // underscore and capitalizes the next letter, so restore_pvs becomes restorePvs, while
  // groupVersion has no underscore and stays as it is.
  const auto* cluster_description = ::tarnix::io::api::tarnixcluster::v1alpha1::ClusterDescription::descriptor();
  EXPECT_EQ(cluster_description->FindFieldByName("velero_installed")->json_name(), "veleroInstalled");
  EXPECT_EQ(velero::RestoreSpec::descriptor()->FindFieldByName("restore_pvs")->json_name(), "restorePvs");
  EXPECT_EQ(::tarnix::io::api::tarnixcluster::v1alpha1::APIResourceList::descriptor()
                ->FindFieldByName("groupVersion")
                ->json_name(),
            "groupVersion");
}

// Proto3 JSON quotes 64-bit integers because many JSON readers store numbers as doubles, which are
// exact only up to 2^53.
TEST(Json, SixtyFourBitIntegersAreStrings) {
  types::ObjectMeta meta;
  meta.set_creationtimestamp(1700000000);
  EXPECT_NE(ToJson(meta).find(R"("creationTimestamp":"1700000000")"), std::string::npos) << ToJson(meta);
  // The field was not set; it appears because ToJson prints defaults, and even the zero is quoted.
  EXPECT_NE(ToJson(meta).find(R"("deletionTimestamp":"0")"), std::string::npos) << ToJson(meta);

  velero::BackupSpec spec;
  spec.set_ttl(3600);
  EXPECT_NE(ToJson(spec).find(R"("ttl":"3600")"), std::string::npos) << ToJson(spec);

  // 32-bit counts stay bare numbers, the unsigned one up to its maximum.
  velero::RestoreStatus status;
  // The largest unsigned 32-bit value, 2^32 - 1; a signed field could not hold it.
  status.set_warnings(4294967295u);
  // The largest signed 32-bit value, 2^31 - 1.
  status.set_errors(2147483647);
  EXPECT_NE(ToJson(status).find(R"("warnings":4294967295)"), std::string::npos) << ToJson(status);
  EXPECT_NE(ToJson(status).find(R"("errors":2147483647)"), std::string::npos) << ToJson(status);

  // Quoted and bare forms are both read.
  EXPECT_EQ(FromJson<velero::BackupSpec>(R"({"ttl":"90"})").ttl(), 90);
  EXPECT_EQ(FromJson<velero::BackupSpec>(R"({"ttl":91})").ttl(), 91);
  // This is 2^53 + 1, the first whole number a double cannot hold. Parsing by way of a double
  // would give 9007199254740992.
  EXPECT_EQ(FromJson<types::ObjectMeta>(R"({"creationTimestamp":"9007199254740993"})").creationtimestamp(),
            9007199254740993LL);
}

// The zero value of the sort direction is desc, so a request that leaves it out cannot be told
// from one that asks for descending order. The sort field differs: its zero value is a separate
// unspecified name.
TEST(Json, UnsetSortDirectionReadsAsDescending) {
  velero::ListBackupsRequest request;
  EXPECT_EQ(EnumName(request.sort_dir()), "desc");
  EXPECT_NE(ToJson(request).find(R"("sortDir":"desc")"), std::string::npos) << ToJson(request);
  EXPECT_NE(ToJson(request).find(R"("sortBy":"SORT_BY_UNSPECIFIED")"), std::string::npos) << ToJson(request);
}

}  // namespace
}  // namespace tarnix::enumutil
