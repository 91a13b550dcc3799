// The Schedule service end to end: gRPC and HTTP/JSON calls to the whole server in this process,
// which reaches the vorlan stand-in over gRPC.
#include "pkg/apiserver/bff/schedule_handler.h"

#include <gtest/gtest.h>

#include "testsupport/bff/server_stage.h"
#include "testsupport/status_matchers.h"

namespace tarnix::bff {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using nlohmann::json;
using testsupport::bff::ServerStage;
namespace v1 = ::tarnix::io::api::velero::v1alpha1;
namespace apiext = ::vorlan::io::api::apiextensions::v1alpha1;

// A schedule as it lies in the cluster. The csiSnapshotTimeout in its template is there for the
// update test, which checks that a field the API message cannot carry outlives an update.
json VeleroSchedule(const std::string& name, bool paused = false) {
  // The double braces matter: {{"phase", "Enabled"}} makes a JSON object, while a single pair of
  // braces would make an array of two strings. {"app"} is an array of one string for the same
  // reason.
  json schedule = {
      {"apiVersion", "velero.io/v1"},
      {"kind", "Schedule"},
      {"metadata", {{"name", name}, {"namespace", "velero"}}},
      {"spec",
       {{"schedule", "0 1 * * *"}, {"template", {{"includedNamespaces", {"app"}}, {"csiSnapshotTimeout", "5m0s"}}}}},
      {"status", {{"phase", "Enabled"}}}};
  // The key is left out, not set to false, for a schedule that runs, so the first pause of such an
  // object has to add it.
  if (paused) schedule["spec"]["paused"] = true;
  return schedule;
}

// The link to the schedule is the velero.io/schedule-name label alone; the handler's probe selects
// by that label, so the backup's own name plays no part.
json VeleroBackupOf(const std::string& name, const std::string& schedule) {
  return {{"apiVersion", "velero.io/v1"},
          {"kind", "Backup"},
          {"metadata", {{"name", name}, {"namespace", "velero"}, {"labels", {{"velero.io/schedule-name", schedule}}}}},
          {"spec", {{"includedNamespaces", {"app"}}}}};
}

class ScheduleEndToEnd : public ::testing::Test {
 protected:
  // Only the recorded calls are reset. Stored objects stay on the stage, so the two list tests
  // fill clusters of their own, c2 and c3; another schedule put there would change their totals.
  void SetUp() override { stage.vorlan().ClearCalls(); }
  ServerStage& stage = ServerStage::Get();
};

// The road of one request: an HTTP GET of page 2, size 20 becomes one vorlan list request, and the
// answer's totals come back as the pagination.
TEST_F(ScheduleEndToEnd, HttpListPageTwo) {
  // Starting at 100 keeps the numbers equally wide, so sorting by name agrees with sorting by
  // number: road-100 to road-124.
  for (int i = 0; i < 25; ++i) stage.Put("c2", VeleroSchedule("road-" + std::to_string(100 + i)));
  auto answer = stage.Http("GET",
                           "/apis/tarnix.io/v1alpha1/clusters/c2/schedules?page=2&page_size=20"
                           "&show_schedule_without_backup=true");
  ASSERT_EQ(answer.status, 200) << answer.body;
  json body = answer.json();
  // 25 schedules at 20 a page give two pages, the second holding the remaining 5.
  EXPECT_EQ(body["pagination"], json({{"total", 25}, {"page", 2}, {"pageSize", 20}, {"pages", 2}}));
  ASSERT_EQ(body["items"].size(), 5u);
  // In descending order page 1 takes road-124 down to road-105, so page 2 opens with road-104.
  // Objects created at the same time and objects created one after another both give this order.
  EXPECT_EQ(body["items"][0]["metadata"]["name"], "road-104");  // created_at descending, ties by name
  EXPECT_EQ(body["items"][0]["spec"]["schedule"], "0 1 * * *");

  auto calls = stage.vorlan().CallsOf("ListCustomResources");
  ASSERT_EQ(calls.size(), 1u);  // show_schedule_without_backup: no backup probes
  EXPECT_EQ(calls[0].Authorization(), testsupport::bff::kToken);
  const auto* req = calls[0].RequestAs<apiext::ListCustomResourcesRequest>();
  // The expected request is built whole and compared as bytes, so a field set by mistake, such as
  // a selector, fails as surely as a missing one. The URL names no sort order; created_at and desc
  // are the defaults filled in on the way.
  apiext::ListCustomResourcesRequest want;
  want.set_cluster("c2");
  want.set_group("velero.io");
  want.set_version("v1");
  want.set_namespace_("velero");
  want.set_resource("schedules");
  want.set_page(2);
  want.set_page_size(20);
  want.set_sort_by(::vorlan::io::api::types::created_at);
  want.set_sort_dir(::vorlan::io::api::types::desc);
  want.set_show_detail(true);
  EXPECT_EQ(req->SerializeAsString(), want.SerializeAsString()) << req->DebugString();
}

TEST_F(ScheduleEndToEnd, ListHidesSchedulesWithoutBackupsButCountsThem) {
  stage.Put("c3", VeleroSchedule("with-backup"));
  stage.Put("c3", VeleroSchedule("idle-1"));
  stage.Put("c3", VeleroSchedule("idle-2"));
  // Just one of the three schedules gets a backup, so the filter has something to keep and
  // something to hide.
  stage.Put("c3", VeleroBackupOf("with-backup-20240101", "with-backup"));

  v1::ListSchedulesRequest req;
  // No page or size is set, so the pagination checked below, page 1 of size 10, shows the
  // defaults.
  req.set_cluster("c3");
  v1::ListSchedulesResponse res;
  auto ctx = ServerStage::Call();
  ASSERT_THAT(stage.Schedules()->ListSchedules(ctx.get(), req, &res), IsOk());
  ASSERT_EQ(res.items_size(), 1);
  EXPECT_EQ(res.items(0).metadata().name(), "with-backup");
  EXPECT_EQ(res.items(0).metadata().cluster(), "");  // listed objects keep what vorlan returned
  // Hidden schedules still count: one item is returned, but the total is that of the schedules
  // found.
  EXPECT_EQ(res.pagination().total(), 3);
  EXPECT_EQ(res.pagination().page(), 1);
  EXPECT_EQ(res.pagination().page_size(), 10);

  // One probe per schedule, by the schedule-name label, with no paging.
  int probes = 0;
  // Schedules and backups are listed through the same vorlan method, so the single list of
  // schedules has to be skipped by its resource name before probes are counted.
  for (const auto& call : stage.vorlan().CallsOf("ListCustomResources")) {
    const auto* list = call.RequestAs<apiext::ListCustomResourcesRequest>();
    if (list->resource() != "backups") continue;
    ++probes;
    EXPECT_TRUE(list->label_selector().starts_with("velero.io/schedule-name=")) << list->label_selector();
    EXPECT_EQ(list->page(), 0);
    EXPECT_EQ(list->page_size(), 0);
  }
  EXPECT_EQ(probes, 3);
}

TEST_F(ScheduleEndToEnd, HttpCreateSendsVeleroJSONAndAnswersTheStoredSchedule) {
  // The body mixes values that must change or vanish on the way to Velero: a ttl in seconds, and
  // two booleans that are explicitly false.
  const json body = json::parse(R"({"schedule": {
      "metadata": {"name": "created-1", "labels": {"team": "a"}},
      "spec": {"schedule": "@daily", "paused": false,
               "template": {"includedNamespaces": ["app"], "ttl": "3600", "includeClusterResources": false,
                            "snapshotVolumes": true}}}})");
  auto answer = stage.Http("POST", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules", body.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;

  auto calls = stage.vorlan().CallsOf("CreateCustomResource");
  ASSERT_EQ(calls.size(), 1u);
  const auto* req = calls[0].RequestAs<apiext::CreateCustomResourceRequest>();
  EXPECT_EQ(req->resource(), "schedules");
  EXPECT_EQ(req->namespace_(), "velero");
  // Comparing parsed JSON ignores key order but not extra keys. The ttl 3600 has become 1h0m0s,
  // the namespace was added, and both false values, paused and includeClusterResources, are
  // absent, while the true snapshotVolumes is kept.
  EXPECT_EQ(json::parse(req->data()), json::parse(R"({"apiVersion": "velero.io/v1", "kind": "Schedule",
      "metadata": {"name": "created-1", "namespace": "velero", "labels": {"team": "a"}},
      "spec": {"schedule": "@daily",
               "template": {"includedNamespaces": ["app"], "ttl": "1h0m0s", "snapshotVolumes": true}}})"));

  json created = answer.json();
  // The request held no resourceVersion, so a match with the stored object shows that the answer
  // was built from what vorlan stored and is not an echo of the body.
  json stored = stage.Stored("c1", "schedules", "created-1");
  // (The uid is not carried towards the API.)
  EXPECT_EQ(created["metadata"]["resourceVersion"], stored["metadata"]["resourceVersion"]);
  EXPECT_NE(created["metadata"]["creationTimestamp"], "0");
  // The duration is turned back into seconds: 3600 went out as 1h0m0s and returns as 3600.
  EXPECT_EQ(created["spec"]["template"]["ttl"], "3600");

  // include_cluster_resources true is sent as true.
  json withCluster = body;
  // A new name is needed because created-1 now exists in c1.
  withCluster["schedule"]["metadata"]["name"] = "created-2";
  withCluster["schedule"]["spec"]["template"]["includeClusterResources"] = true;
  answer = stage.Http("POST", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules", withCluster.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto* second =
      stage.vorlan().CallsOf("CreateCustomResource").back().RequestAs<apiext::CreateCustomResourceRequest>();
  EXPECT_EQ(json::parse(second->data())["spec"]["template"]["includeClusterResources"], true);
}

TEST_F(ScheduleEndToEnd, UpdateRefusesAnotherNameThanThePathAndKeepsWhatItCannotCarry) {
  stage.Put("c1", VeleroSchedule("upd-a"));
  stage.Put("c1", VeleroSchedule("upd-b"));

  // The path names upd-a, the body upd-b: refused, nothing written.
  json body = {{"schedule", {{"metadata", {{"name", "upd-b"}}}, {"spec", {{"schedule", "@hourly"}}}}}};
  auto answer = stage.Http("PUT", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules/upd-a", body.dump());
  EXPECT_EQ(answer.status, 400) << answer.body;
  // Code 3 is INVALID_ARGUMENT, which reaches HTTP callers as status 400.
  EXPECT_EQ(answer.json()["code"], 3);
  EXPECT_TRUE(stage.vorlan().CallsOf("UpdateCustomResource").empty());
  // The body asked for @hourly, so the old cron text proves that the schedule it named was not
  // touched either.
  EXPECT_EQ(stage.Stored("c1", "schedules", "upd-b")["spec"]["schedule"], "0 1 * * *");

  // A body without a name updates the schedule the path names; the template's csiSnapshotTimeout
  // and the status survive.
  body = {{"schedule",
           {{"metadata", json::object()},
            {"spec", {{"schedule", "@hourly"}, {"template", {{"includedNamespaces", {"web"}}}}}}}}};
  answer = stage.Http("PUT", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules/upd-a", body.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto* req =
      stage.vorlan().CallsOf("UpdateCustomResource").back().RequestAs<apiext::UpdateCustomResourceRequest>();
  // The name can only have come from the path, as the body's metadata is empty.
  EXPECT_EQ(req->name(), "upd-a");
  json sent = json::parse(req->data());
  EXPECT_EQ(sent["spec"]["schedule"], "@hourly");
  EXPECT_EQ(sent["spec"]["template"]["includedNamespaces"], json({"web"}));
  // The request never mentioned this field, so its presence in the data sent means the update
  // starts from the stored object and lays the API's fields over it. The included namespaces,
  // which the API does carry, are replaced and not merged: app gives way to web.
  EXPECT_EQ(sent["spec"]["template"]["csiSnapshotTimeout"], "5m0s");
  EXPECT_EQ(sent["status"], json({{"phase", "Enabled"}}));
  EXPECT_EQ(answer.json()["spec"]["schedule"], "@hourly");

  // Over gRPC the same refusal is code 3.
  v1::UpdateScheduleRequest grpcReq;
  grpcReq.set_cluster("c1");
  grpcReq.set_name("upd-a");
  grpcReq.mutable_schedule()->mutable_metadata()->set_name("upd-b");
  v1::Schedule res;
  auto ctx = ServerStage::Call();
  EXPECT_THAT(stage.Schedules()->UpdateSchedule(ctx.get(), grpcReq, &res),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
}

TEST_F(ScheduleEndToEnd, PauseAndResumeWriteOnlyWhenNeeded) {
  stage.Put("c1", VeleroSchedule("pr-1"));
  // The update counts below run on from SetUp without a reset: 1 after the first pause, still 1
  // after the second, 2 after the first resume, still 2 after the second.
  auto pause = [&](const char* name) {
    return stage.Http("POST", std::string("/apis/tarnix.io/v1alpha1/clusters/c1/schedules/") + name + ":pause", "{}");
  };
  auto answer = pause("pr-1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["spec"]["paused"], true);
  EXPECT_EQ(answer.json()["metadata"]["cluster"], "c1");
  EXPECT_EQ(stage.vorlan().CallsOf("UpdateCustomResource").size(), 1u);
  EXPECT_EQ(stage.Stored("c1", "schedules", "pr-1")["spec"]["paused"], true);

  answer = pause("pr-1");  // already paused: read only
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(stage.vorlan().CallsOf("UpdateCustomResource").size(), 1u);

  v1::ResumeScheduleRequest resume;
  resume.set_cluster("c1");
  resume.set_name("pr-1");
  v1::Schedule res;
  auto ctx = ServerStage::Call();
  ASSERT_THAT(stage.Schedules()->ResumeSchedule(ctx.get(), resume, &res), IsOk());
  EXPECT_FALSE(res.spec().paused());
  EXPECT_EQ(stage.vorlan().CallsOf("UpdateCustomResource").size(), 2u);
  // A gRPC client context serves one call only, so the second resume needs a fresh one.
  ctx = ServerStage::Call();
  ASSERT_THAT(stage.Schedules()->ResumeSchedule(ctx.get(), resume, &res), IsOk());
  EXPECT_EQ(stage.vorlan().CallsOf("UpdateCustomResource").size(), 2u);
}

// Errors: a vorlan status passes through unchanged, anything else is code 2 with its text.
TEST_F(ScheduleEndToEnd, ErrorsKeepTheirCodes) {
  stage.Put("c1", VeleroSchedule("err-1"));
  json broken = VeleroSchedule("err-broken");
  broken["spec"]["paused"] = "yes";  // not a boolean: the object cannot be decoded
  // The object stays in c1 after this test; the list tests read c2 and c3 and do not meet it.
  stage.Put("c1", broken);

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    long http;
    int code;
  };
  // The last two columns are the HTTP status and the gRPC code in the body: NOT_FOUND is 5 and
  // becomes 404, UNKNOWN is 2 and becomes 500. The unknown-cluster case asks for err-1, which does
  // exist in c1, so its 404 is owed to the cluster.
  const Case cases[] = {
      {"missing schedule", "GET", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules/none", 404, 5},
      {"unknown cluster", "GET", "/apis/tarnix.io/v1alpha1/clusters/c9/schedules/err-1", 404, 5},
      {"undecodable object", "GET", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules/err-broken", 500, 2},
      {"delete of a missing schedule", "DELETE", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules/none", 404, 5},
  };
  for (const Case& c : cases) {
    auto answer = stage.Http(c.method, c.path);
    EXPECT_EQ(answer.status, c.http) << c.what << ": " << answer.body;
    EXPECT_EQ(answer.json()["code"], c.code) << c.what;
  }

  stage.vorlan().InjectError("GetCustomResourceJSON",
                             grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "denied by vorlan"), 1);
  v1::GetScheduleRequest get;
  get.set_cluster("c1");
  get.set_name("err-1");
  v1::Schedule res;
  auto ctx = ServerStage::Call();
  grpc::Status status = stage.Schedules()->GetSchedule(ctx.get(), get, &res);
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "denied by vorlan"));

  // Unlike the read above, a failed write is wrapped in a new message that names the schedule. The
  // wrapped error no longer has the PERMISSION_DENIED code, so HTTP answers 500 where that code
  // would ordinarily give 403.
  stage.vorlan().InjectError("UpdateCustomResource", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "denied"), 1);
  auto answer = stage.Http("POST", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules/err-1:pause", "{}");
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.json()["message"], "failed to update schedule err-1: denied");

  // No authorization: refused before anything reaches vorlan.
  stage.vorlan().ClearCalls();
  answer = stage.Http("GET", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules/err-1", "", "");
  EXPECT_EQ(answer.status, 401);
  EXPECT_TRUE(stage.vorlan().Calls().empty());

  // Delete answers the empty message.
  answer = stage.Http("DELETE", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules/err-1");
  EXPECT_EQ(answer.status, 200) << answer.body;
  // An empty protobuf message is written as {} in JSON, not as an empty body.
  EXPECT_EQ(answer.json(), json::object());
  // A null from Stored means the object is gone, so the delete took effect and was not merely
  // answered.
  EXPECT_TRUE(stage.Stored("c1", "schedules", "err-1").is_null());
}

}  // namespace
}  // namespace tarnix::bff
