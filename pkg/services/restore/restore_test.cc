/*
 * Runs the restore service against a test vorlan and checks both what the caller gets and what was
 * sent. Tests on the fixture use a Stage, which stores objects and records calls, so a result can
 * be compared with the stored state and the recorded request. The scripted tests at the end cover
 * answers that a storing server would not give, such as text that does not decode.
 */
#include "pkg/services/restore/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/services/scripted_vorlan.h"
#include "testsupport/services/stage.h"
#include "testsupport/status_matchers.h"

namespace tarnix::services::restore {
namespace {

using nlohmann::json;
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;
namespace apiext = ::vorlan::io::api::apiextensions::v1alpha1;

// Builds a completed restore in which only the name varies. It is also passed as a function to the
// list helper near the end, so its signature matters there too.
json VeleroRestore(const std::string& name) {
  return testsupport::services::VeleroObject(
      "Restore", name, {{"backupName", "b1"}, {"includedNamespaces", {"app"}}, {"itemOperationTimeout", "4h0m0s"}},
      {{"phase", "Completed"}, {"warnings", 1}});
}

class RestoreServiceTest : public ::testing::Test {
 protected:
  // Must stay declared before `service`, whose initialiser calls stage.client(). Members are
  // destroyed in reverse order, so the service also goes before the stage it talks to.
  testsupport::services::Stage stage;
  std::shared_ptr<Services> service = New(stage.client());
};

TEST_F(RestoreServiceTest, GetFillsTheClusterAnnotationOnlyWhenMissing) {
  stage.PutWithAndWithoutClusterName(VeleroRestore("plain"), VeleroRestore("annotated"));

  // The stored annotation wins; a missing one names the cluster asked.
  const std::pair<const char*, velero::StringMap> cases[] = {
      {"plain", {{"shadow.fleetscope.io/cluster-name", "c1"}}},
      {"annotated", {{"shadow.fleetscope.io/cluster-name", "elsewhere"}}},
  };
  for (const auto& [name, annotations] : cases) {
    auto got = service->GetRestore(stage.ctx(), "c1", name);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->metadata.annotations, annotations) << name;
    EXPECT_EQ(got->spec.backupName, "b1");
    EXPECT_EQ(got->status.phase, "Completed");
  }

  // The call carried the caller's token and addressed the restores of namespace "velero".
  auto calls = stage.vorlan().CallsOf("GetCustomResourceJSON");
  // Stops the test here if nothing was recorded, as back() on an empty vector is undefined. The
  // last call belongs to the last row of the loop, hence the name "annotated" below.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().Authorization(), testsupport::services::kToken);
  const auto* req = calls.back().RequestAs<apiext::GetCustomResourceJSONRequest>();
  testsupport::services::ExpectAddresses(*req, "restores");
  EXPECT_EQ(req->name(), "annotated");

  // A missing restore is vorlan's own status.
  EXPECT_THAT(service->GetRestore(stage.ctx(), "c1", "nope"),
              StatusIs(grpc::StatusCode::NOT_FOUND, "restores.velero.io \"nope\" not found"));
}

TEST_F(RestoreServiceTest, CreateSendsTheVeleroJSONAndGivesTheStoredObject) {
  velero::Restore restore;
  // Only a name prefix is given, so the final name is not known in advance; the checks below test
  // the prefix and use the returned name to find the stored object.
  restore.metadata.generateName = "r-";
  restore.spec.backupName = "b1";
  restore.spec.includedNamespaces = {"app"};
  auto created = service->CreateRestore(stage.ctx(), "c1", restore);
  ASSERT_THAT(created, IsOk());
  EXPECT_TRUE(created->metadata.name.starts_with("r-"));
  EXPECT_FALSE(created->metadata.uid.empty());
  // The input did not set a kind, so this value was filled in along the way.
  EXPECT_EQ(created->typeMeta.kind, "Restore");
  EXPECT_FALSE(stage.Stored("c1", "restores", created->metadata.name).is_null());

  auto calls = stage.vorlan().CallsOf("CreateCustomResource");
  ASSERT_EQ(calls.size(), 1u);
  const auto* req = calls[0].RequestAs<apiext::CreateCustomResourceRequest>();
  testsupport::services::ExpectAddresses(*req, "restores");
  // Comparing parsed JSON ignores key order and spacing but not extra members. An empty status or
  // an unset spec field written to the data would fail here.
  EXPECT_EQ(json::parse(req->data()), json::parse(R"({"apiVersion":"velero.io/v1","kind":"Restore",
    "metadata":{"generateName":"r-","namespace":"velero"},
    "spec":{"backupName":"b1","includedNamespaces":["app"]}})"));
}

TEST_F(RestoreServiceTest, ListSendsThePageAndTakesVorlansTotals) {
  // Names run from r100 to r124. Page 2 of size 20 therefore holds the last 5, and 25 items make 2
  // pages.
  for (int i = 0; i < 25; ++i) stage.Put("c1", VeleroRestore("r" + std::to_string(100 + i)));
  query::QueryPage page = query::NewPage({query::CommonPageOpts(2, 20, "SORT_BY_UNSPECIFIED", "desc")});
  auto list = service->ListRestores(stage.ctx(), "c1", &page);
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->items.size(), 5u);
  EXPECT_EQ(page.Total, 25);
  EXPECT_EQ(page.Pages, 2);
  // Listed objects keep what vorlan returned: no cluster annotation is added.
  EXPECT_TRUE(list->items[0].metadata.annotations.empty());

  const auto* req =
      stage.vorlan().CallsOf("ListCustomResources").back().RequestAs<apiext::ListCustomResourcesRequest>();
  testsupport::services::ExpectAddresses(*req, "restores");
  EXPECT_EQ(req->page(), 2);
  EXPECT_EQ(req->page_size(), 20);
  // The page was built with SORT_BY_UNSPECIFIED; CommonPageOpts had already turned that into
  // created_at before the request was encoded.
  EXPECT_EQ(req->sort_by(), ::vorlan::io::api::types::created_at);
  EXPECT_EQ(req->sort_dir(), ::vorlan::io::api::types::desc);
  EXPECT_TRUE(req->show_detail());

  // A name filter narrows the list.
  query::QueryPage named = query::NewPage({query::CommonPageOpts(1, 10, "", ""), query::WithName("r101")});
  auto one = service->ListRestores(stage.ctx(), "c1", &named);
  ASSERT_THAT(one, IsOk());
  ASSERT_EQ(one->items.size(), 1u);
  EXPECT_EQ(one->items[0].metadata.name, "r101");
  // Totals are written into the page passed to the call, so `named` gets 1 while `page` is
  // untouched by this second list.
  EXPECT_EQ(named.Total, 1);
}

TEST_F(RestoreServiceTest, DeleteRemovesTheRestore) {
  stage.Put("c1", VeleroRestore("r1"));
  ASSERT_THAT(service->DeleteRestore(stage.ctx(), "c1", "r1"), IsOk());
  EXPECT_TRUE(stage.Stored("c1", "restores", "r1").is_null());
  const auto* req =
      stage.vorlan().CallsOf("DeleteCustomResource").back().RequestAs<apiext::DeleteCustomResourceRequest>();
  EXPECT_EQ(req->resource(), "restores");
  EXPECT_EQ(req->namespace_(), "velero");
  EXPECT_EQ(req->name(), "r1");
  // Deleting is not idempotent: a second delete reports vorlan's NOT_FOUND instead of passing as
  // success.
  EXPECT_THAT(service->DeleteRestore(stage.ctx(), "c1", "r1"),
              StatusIs(grpc::StatusCode::NOT_FOUND, "restores.velero.io \"r1\" not found"));
}

// A vorlan refusal reaches the caller unchanged: code, text and details.
TEST_F(RestoreServiceTest, VorlanErrorsComeBackUnchanged) {
  // The restore exists before the errors are injected, so Get and Delete would otherwise succeed
  // and the refusals below can only come from the injected status.
  stage.Put("c1", VeleroRestore("r1"));
  const grpc::Status denied(grpc::StatusCode::PERMISSION_DENIED, "no access to restores", "details-bytes");
  for (const char* method :
       {"GetCustomResourceJSON", "CreateCustomResource", "ListCustomResources", "DeleteCustomResource"}) {
    stage.vorlan().InjectError(method, denied);
  }
  velero::Restore restore;
  restore.metadata.name = "r2";
  query::QueryPage page = query::NewPage({query::CommonPageOpts(1, 10, "", "")});
  // A braced list is evaluated left to right, giving one call for each method with an injected
  // error. Delete returns a plain status; the others are unwrapped with status().
  const grpc::Status statuses[] = {
      service->GetRestore(stage.ctx(), "c1", "r1").status(),
      service->CreateRestore(stage.ctx(), "c1", restore).status(),
      service->ListRestores(stage.ctx(), "c1", &page).status(),
      service->DeleteRestore(stage.ctx(), "c1", "r1"),
  };
  for (const grpc::Status& status : statuses) {
    EXPECT_THAT(status, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "no access to restores"));
    // The details are a separate field of grpc::Status, so matching the code and text does not
    // cover them.
    EXPECT_EQ(status.error_details(), "details-bytes");
  }
  // The refused calls must leave the store alone: r1 is still there and r2 was not created.
  EXPECT_FALSE(stage.Stored("c1", "restores", "r1").is_null());
  EXPECT_TRUE(stage.Stored("c1", "restores", "r2").is_null());
}

TEST_F(RestoreServiceTest, ListRefusesAQueryThatIsNoLabelValue) {
  // The space makes "a b" an illegal label value. The query fails while it is being encoded, so no
  // list call is recorded.
  query::QueryPage page = query::NewPage({query::WithLabels({{"velero.io/backup-name", "a b"}})});
  EXPECT_THAT(service->ListRestores(stage.ctx(), "c1", &page), StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
  EXPECT_TRUE(stage.vorlan().CallsOf("ListCustomResources").empty());
}

// What only a scripted vorlan can answer.
TEST(RestoreServiceScripted, ListSkipsItemsThatDoNotDecodeAndKeepsVorlansTotals) {
  // The lambda lets the shared helper drive this service with a client of its own choosing. The
  // temporary service lives until the list call has returned its result by value.
  testsupport::services::ExpectListSkipsUndecodableItems(
      VeleroRestore, [](auto client, const contextutil::Context& ctx, query::QueryPage* page) {
        return New(client)->ListRestores(ctx, "c1", page);
      });
}

TEST(RestoreServiceScripted, AnAnswerThatDoesNotDecodeIsCodeTwo) {
  testsupport::services::ScriptedVorlan vorlan;
  auto service = New(vorlan.client());
  // Neither text is valid JSON. The calls themselves succeed, so the UNKNOWN status (code 2) comes
  // from decoding the answer.
  vorlan.AnswerGetAndCreate("not json", "{broken");
  contextutil::Context ctx(testsupport::services::kToken);
  EXPECT_THAT(service->GetRestore(ctx, "c1", "r1"), StatusIs(grpc::StatusCode::UNKNOWN));
  velero::Restore restore;
  restore.metadata.name = "r1";
  EXPECT_THAT(service->CreateRestore(ctx, "c1", restore), StatusIs(grpc::StatusCode::UNKNOWN));
}

}  // namespace
}  // namespace tarnix::services::restore
