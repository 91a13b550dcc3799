/*
 * Exercises the backup service in two ways. The BackupServiceTest cases run against a Stage that
 * stores objects, so they can check the returned value, the recorded vorlan call and the object
 * left in the store. The BackupServiceScripted cases use canned answers instead, to feed the
 * service text that a well-behaved store would not return. In both, the service is built with New
 * over the double's client.
 */
#include "pkg/services/backup/backup.h"

#include <gtest/gtest.h>

#include "testsupport/services/scripted_vorlan.h"
#include "testsupport/services/stage.h"
#include "testsupport/status_matchers.h"

namespace tarnix::services::backup {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using nlohmann::json;
namespace apiext = ::vorlan::io::api::apiextensions::v1alpha1;

// Builds a stored backup that carries what an update must preserve (csiSnapshotTimeout and a
// status) and a schedule label that an update is expected to replace. It also serves as the item
// factory for the scripted list test.
json VeleroBackup(const std::string& name) {
  json backup = testsupport::services::VeleroObject("Backup", name,
                                                    {{"includedNamespaces", {"app"}}, {"csiSnapshotTimeout", "10m0s"}},
                                                    {{"phase", "Completed"}, {"csiVolumeSnapshotsAttempted", 2}});
  backup["metadata"]["labels"] = {{"velero.io/schedule-name", "s1"}};
  return backup;
}

class BackupServiceTest : public ::testing::Test {
 protected:
  // The stage must stay declared before the service, whose initializer calls stage.client().
  // GoogleTest builds a new fixture for each test, so stored objects and recorded calls do not
  // carry over.
  testsupport::services::Stage stage;
  std::shared_ptr<Services> service = New(stage.client());
};

TEST_F(BackupServiceTest, GetFillsTheClusterAnnotationOnlyWhenMissing) {
  stage.PutWithAndWithoutClusterName(VeleroBackup("plain"), VeleroBackup("annotated"));

  auto plain = service->GetBackup(stage.ctx(), "c1", "plain");
  ASSERT_THAT(plain, IsOk());
  // Comparing the whole map also shows that no other annotation is added.
  EXPECT_EQ(plain->metadata.annotations, (velero::StringMap{{"shadow.fleetscope.io/cluster-name", "c1"}}));
  auto other = service->GetBackup(stage.ctx(), "c1", "annotated");
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(other->metadata.annotations.at("shadow.fleetscope.io/cluster-name"), "elsewhere");

  // The call carried the caller's token, and a missing backup is vorlan's own status.
  EXPECT_EQ(stage.vorlan().CallsOf("GetCustomResourceJSON").back().Authorization(), testsupport::services::kToken);
  auto missing = service->GetBackup(stage.ctx(), "c1", "nope");
  EXPECT_THAT(missing.status(), StatusIs(grpc::StatusCode::NOT_FOUND));
}

TEST_F(BackupServiceTest, CreateSendsTheVeleroJSONAndGivesTheStoredObject) {
  velero::Backup backup;
  // metadata.name stays empty, so the name checked below has to come from the store: the prefix
  // plus a generated suffix.
  backup.metadata.generateName = "nightly-";
  backup.spec.includedNamespaces = {"app"};
  backup.spec.includeClusterResources = true;
  auto created = service->CreateBackup(stage.ctx(), "c1", backup);
  ASSERT_THAT(created, IsOk());
  EXPECT_TRUE(created->metadata.name.starts_with("nightly-"));
  EXPECT_FALSE(created->metadata.uid.empty());

  auto calls = stage.vorlan().CallsOf("CreateCustomResource");
  ASSERT_EQ(calls.size(), 1u);
  const auto* req = calls[0].RequestAs<apiext::CreateCustomResourceRequest>();
  testsupport::services::ExpectAddresses(*req, "backups");
  // Both sides are parsed, so key order does not matter, but an extra member does: a field left
  // unset in the struct, such as ttl or status, must be absent from the text rather than sent
  // empty.
  EXPECT_EQ(json::parse(req->data()), json::parse(R"({"apiVersion":"velero.io/v1","kind":"Backup",
    "metadata":{"generateName":"nightly-","namespace":"velero"},
    "spec":{"includeClusterResources":true,"includedNamespaces":["app"]}})"));
}

TEST_F(BackupServiceTest, ListSendsThePageAndTakesVorlansTotals) {
  // With 25 backups and a page size of 20, page 2 holds the remaining 5, and the total of 25
  // rounds up to 2 pages.
  for (int i = 0; i < 25; ++i) stage.Put("c1", VeleroBackup("b" + std::to_string(100 + i)));
  query::QueryPage page = query::NewPage({query::CommonPageOpts(2, 20, "SORT_BY_UNSPECIFIED", "desc")});
  auto list = service->ListBackups(stage.ctx(), "c1", &page);
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->items.size(), 5u);
  EXPECT_EQ(page.Total, 25);
  EXPECT_EQ(page.Pages, 2);

  const auto* req =
      stage.vorlan().CallsOf("ListCustomResources").back().RequestAs<apiext::ListCustomResourcesRequest>();
  testsupport::services::ExpectAddresses(*req, "backups");
  EXPECT_EQ(req->page(), 2);
  EXPECT_EQ(req->page_size(), 20);
  // The unspecified sort key is sent as created_at, so the page order is still defined.
  EXPECT_EQ(req->sort_by(), ::vorlan::io::api::types::created_at);
  EXPECT_EQ(req->sort_dir(), ::vorlan::io::api::types::desc);
  EXPECT_TRUE(req->show_detail());
}

// The four names break the label value rules in different ways: a comma and operator that would
// read as a second requirement, a space, 64 characters where 63 is the limit, and a leading dash.
TEST_F(BackupServiceTest, ListRefusesAScheduleNameThatIsNoLabelValue) {
  // A schedule name goes into a label selector; one that is not a label value could add
  // requirements of its own.
  for (const std::string& name :
       std::vector<std::string>{"s1,velero.io/storage-location!=x", "a b", std::string(64, 'a'), "-s"}) {
    query::QueryPage page = query::NewPage({query::WithLabels({{"velero.io/schedule-name", name}})});
    auto list = service->ListBackups(stage.ctx(), "c1", &page);
    EXPECT_THAT(list.status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT)) << name;
  }
  // No list call was recorded, so the refusal comes before vorlan is contacted, not from vorlan's
  // answer.
  EXPECT_TRUE(stage.vorlan().CallsOf("ListCustomResources").empty());
}

TEST_F(BackupServiceTest, UpdateKeepsWhatTheAPICannotCarry) {
  stage.Put("c1", VeleroBackup("b1"));
  auto read = service->GetBackup(stage.ctx(), "c1", "b1");
  ASSERT_THAT(read, IsOk());

  // What a converted API message holds: no csiSnapshotTimeout, no status worth writing.
  velero::Backup update;
  update.metadata.name = "b1";
  // The version just read matches the stored one, so this first write is accepted.
  update.metadata.resourceVersion = read->metadata.resourceVersion;
  update.metadata.labels = {{"team", "a"}};
  update.spec.includedNamespaces = {"other"};
  auto updated = service->UpdateBackup(stage.ctx(), "c1", update);
  ASSERT_THAT(updated, IsOk());

  json stored = stage.Stored("c1", "backups", "b1");
  EXPECT_EQ(stored["spec"]["includedNamespaces"], json({"other"}));
  // The update left this field and the status unset, so their values can only have survived from
  // the stored object.
  EXPECT_EQ(stored["spec"]["csiSnapshotTimeout"], "10m0s");
  EXPECT_EQ(stored["status"]["phase"], "Completed");
  EXPECT_EQ(stored["status"]["csiVolumeSnapshotsAttempted"], 2);
  // Labels are replaced as a whole, not merged: the schedule label from VeleroBackup is gone.
  EXPECT_EQ(stored["metadata"]["labels"], json({{"team", "a"}}));
  // The returned backup reflects the merged object, with the stored text "10m0s" decoded to ten
  // minutes, although the caller's struct never held it.
  EXPECT_EQ(updated->spec.csiSnapshotTimeout, std::chrono::minutes(10));

  // The write names the object's own name and carries a stale version through to vorlan.
  update.metadata.resourceVersion = read->metadata.resourceVersion;
  // The first update moved the stored version on, so the same version that was accepted before is
  // now out of date and the write ends in ABORTED.
  auto stale = service->UpdateBackup(stage.ctx(), "c1", update);
  EXPECT_THAT(stale.status(), StatusIs(grpc::StatusCode::ABORTED));
  // Without a name there is no object to read and replace, which gives INVALID_ARGUMENT.
  update.metadata.name = "";
  EXPECT_THAT(service->UpdateBackup(stage.ctx(), "c1", update).status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
}

TEST_F(BackupServiceTest, DeleteCreatesADeleteBackupRequest) {
  // Seventy characters make a name that is too long for a label value, so the label and
  // spec.backupName must differ.
  const std::string long_name(70, 'x');
  stage.Put("c1", VeleroBackup(long_name));
  ASSERT_THAT(service->DeleteBackup(stage.ctx(), "c1", long_name), IsOk());

  auto calls = stage.vorlan().CallsOf("CreateCustomResource");
  ASSERT_EQ(calls.size(), 1u);
  const auto* req = calls[0].RequestAs<apiext::CreateCustomResourceRequest>();
  EXPECT_EQ(req->resource(), "deletebackuprequests");
  json sent = json::parse(req->data());
  // The uid is taken from the store, so the label is checked against the very object being
  // deleted.
  const std::string uid = stage.Stored("c1", "backups", long_name)["metadata"]["uid"];
  EXPECT_EQ(sent,
            json({{"apiVersion", "velero.io/v1"},
                  {"kind", "DeleteBackupRequest"},
                  {"metadata",
                   {{"generateName", long_name + "-"},
                    {"namespace", "velero"},
                    {"labels", {{"velero.io/backup-name", GetValidName(long_name)}, {"velero.io/backup-uid", uid}}}}},
                  {"spec", {{"backupName", long_name}}}}));
  // The 70 characters shrink to the limit of 63 in the label, while generateName and
  // spec.backupName keep the full name.
  EXPECT_EQ(GetValidName(long_name).size(), 63u);
}

// Covers both points where a deletion can fail: the read, after which no create may follow, and
// the create itself.
TEST_F(BackupServiceTest, DeleteOfAMissingBackupCreatesNothing) {
  grpc::Status status = service->DeleteBackup(stage.ctx(), "c1", "nope");
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::NOT_FOUND));
  EXPECT_TRUE(stage.vorlan().CallsOf("CreateCustomResource").empty());

  stage.Put("c1", VeleroBackup("b1"));
  // The read of "b1" still succeeds, so the injected status reaches the caller from the create
  // step, with its code and message unchanged.
  stage.vorlan().InjectError("CreateCustomResource", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  status = service->DeleteBackup(stage.ctx(), "c1", "b1");
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "no"));
}

// What only a scripted vorlan can answer.
TEST(BackupServiceScripted, ListSkipsItemsThatDoNotDecodeAndKeepsVorlansTotals) {
  // The helper receives the item factory and a callback that runs the list under test; the
  // callback builds its own service around the client it is handed.
  testsupport::services::ExpectListSkipsUndecodableItems(
      VeleroBackup, [](auto client, const contextutil::Context& ctx, query::QueryPage* page) {
        return New(client)->ListBackups(ctx, "c1", page);
      });
}

TEST(BackupServiceScripted, AStoredObjectOfTheWrongShapeIsNamedInTheError) {
  testsupport::services::ScriptedVorlan vorlan;
  auto service = New(vorlan.client());
  contextutil::Context ctx(testsupport::services::kToken);
  // Pairs the raw text served for the object with the error expected for it. The message names the
  // kind, namespace, name and cluster, then the path to the offending field, as in "spec: ttl".
  struct Case {
    std::string data;
    std::string text;
  };
  const Case cases[] = {
      {R"({"spec":{"ttl":5}})",
       R"(cannot read the Backup "velero/b1" of cluster "c1": decode JSON: spec: ttl: expected a duration text, found number)"},
      {R"({"metadata":"x"})",
       R"(cannot read the Backup "velero/b1" of cluster "c1": decode JSON: metadata: expected an object, found string)"},
      {"[1]", R"(cannot read the Backup "velero/b1" of cluster "c1": decode JSON: expected an object, found array)"},
  };
  for (const Case& c : cases) {
    vorlan.AnswerGetAndCreate(c.data, "");
    auto got = service->GetBackup(ctx, "c1", "b1");
    EXPECT_THAT(got.status(), StatusIs(grpc::StatusCode::UNKNOWN, c.text));
    // Exception texts of nlohmann::json begin with this marker, so its absence shows that the
    // caller gets the decoder's own wording.
    EXPECT_EQ(got.status().error_message().find("[json.exception"), std::string::npos);
  }
}

TEST(BackupServiceScripted, DeleteSucceedsOnceTheRequestWasCreatedEvenIfItsEchoDoesNotDecode) {
  testsupport::services::ScriptedVorlan vorlan;
  auto service = New(vorlan.client());
  // The get answer is a valid backup, so the call reaches the create, whose answer is cut-off
  // JSON.
  vorlan.AnswerGetAndCreate(VeleroBackup("b1").dump(), "{broken");
  contextutil::Context ctx(testsupport::services::kToken);
  EXPECT_THAT(service->DeleteBackup(ctx, "c1", "b1"), IsOk());
  // Exactly one create shows that the unreadable echo does not trigger a second request.
  EXPECT_EQ(vorlan.Creates(), 1u);
}

}  // namespace
}  // namespace tarnix::services::backup
