/*
 * Runs the schedule service against a staged vorlan and checks both sides of an operation: the
 * answer the caller gets, and the request sent or object stored. Tests seed clusters with raw JSON
 * through Stage::Put, so fields that velero::Schedule lacks are present and their survival can be
 * checked after a write.
 */
#include "pkg/services/schedule/schedule.h"

#include <gtest/gtest.h>

#include "testsupport/services/stage.h"
#include "testsupport/status_matchers.h"

namespace tarnix::services::schedule {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using nlohmann::json;
namespace apiext = ::vorlan::io::api::apiextensions::v1alpha1;

// Builds a stored schedule as JSON rather than from velero::Schedule, so that it can hold
// skipImmediately, csiSnapshotTimeout and a status, which the update tests expect to find again.
json VeleroSchedule(const std::string& name, bool paused) {
  json schedule = {{"apiVersion", "velero.io/v1"},
                   {"kind", "Schedule"},
                   {"metadata", {{"name", name}, {"namespace", "velero"}}},
                   {"spec",
                    {{"schedule", "0 1 * * *"},
                     {"skipImmediately", true},  // a field this server does not model
                     {"template", {{"includedNamespaces", {"app"}}, {"csiSnapshotTimeout", "5m0s"}}}}},
                   {"status", {{"phase", "Enabled"}}}};
  // An unpaused schedule has no "paused" key at all, so reading it also covers the missing-field
  // case.
  if (paused) schedule["spec"]["paused"] = true;
  return schedule;
}

class ScheduleServiceTest : public ::testing::Test {
 protected:
  // Declared before service, whose initialiser takes its client from the stage; members are built
  // in this order and destroyed in reverse.
  testsupport::services::Stage stage;
  std::shared_ptr<Services> service = New(stage.client());
};

// Pause and resume write only when the schedule is not yet in the wanted state.
TEST_F(ScheduleServiceTest, PauseAndResumeWriteOnlyWhenNeeded) {
  struct Case {
    const char* name;
    bool stored_paused;
    bool pause;  // false: resume
    bool writes;
  };
  // All four pairs of stored and wanted state: p1 and p3 change and must write, p2 and p4 already
  // match and must not.
  for (const Case& c : {Case{"p1", false, true, true}, Case{"p2", true, true, false}, Case{"p3", true, false, true},
                        Case{"p4", false, false, false}}) {
    SCOPED_TRACE(c.name);
    stage.Put("c1", VeleroSchedule(c.name, c.stored_paused));
    // Drops the calls recorded so far, so the update count below belongs to this case alone.
    stage.vorlan().ClearCalls();
    auto result = c.pause ? service->PauseSchedule(stage.ctx(), "c1", c.name)
                          : service->ResumeSchedule(stage.ctx(), "c1", c.name);
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->spec.paused, c.pause);
    auto updates = stage.vorlan().CallsOf("UpdateCustomResource");
    ASSERT_EQ(updates.size(), c.writes ? 1u : 0u);
    json stored = stage.Stored("c1", "schedules", c.name);
    // The default covers p4, where nothing is written and the key stays absent.
    EXPECT_EQ(stored["spec"].value("paused", false), c.pause);
    if (!c.writes) continue;
    const auto* req = updates[0].RequestAs<apiext::UpdateCustomResourceRequest>();
    EXPECT_EQ(req->name(), c.name);
    EXPECT_EQ(req->resource(), "schedules");
    // The write keeps what the read did not model and stores the cluster annotation it filled in.
    EXPECT_EQ(stored["spec"]["skipImmediately"], true);
    EXPECT_EQ(stored["spec"]["template"]["csiSnapshotTimeout"], "5m0s");
    EXPECT_EQ(stored["status"]["phase"], "Enabled");
    EXPECT_EQ(stored["metadata"]["annotations"]["shadow.fleetscope.io/cluster-name"], "c1");
  }
}

TEST_F(ScheduleServiceTest, PauseAndResumeFailuresNameTheSchedule) {
  // s1 starts unpaused and s2 paused, so both calls below need a write and reach the injected
  // error; in the opposite states they would return early with success.
  stage.Put("c1", VeleroSchedule("s1", false));
  stage.Put("c1", VeleroSchedule("s2", true));
  stage.vorlan().InjectError("UpdateCustomResource", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "denied"));

  auto paused = service->PauseSchedule(stage.ctx(), "c1", "s1");
  EXPECT_THAT(paused.status(), StatusIs(grpc::StatusCode::UNKNOWN, "failed to update schedule s1: denied"));
  auto resumed = service->ResumeSchedule(stage.ctx(), "c1", "s2");
  EXPECT_THAT(resumed.status(), StatusIs(grpc::StatusCode::UNKNOWN, "failed to resume schedule s2: denied"));

  // A read failure is vorlan's status, unchanged.
  auto missing = service->PauseSchedule(stage.ctx(), "c1", "nope");
  // The read fails before any update is tried, so the code stays NOT_FOUND instead of becoming
  // UNKNOWN.
  EXPECT_THAT(missing.status(), StatusIs(grpc::StatusCode::NOT_FOUND));
}

TEST_F(ScheduleServiceTest, UpdateReplacesTheCarriedFieldsOnly) {
  stage.Put("c1", VeleroSchedule("s1", true));
  // The update leaves paused, resourceVersion and status unset, to show which of them are cleared
  // and which are taken from the stored object.
  velero::Schedule update;
  update.metadata.name = "s1";
  update.spec.schedule = "@daily";
  update.spec.template_.includedNamespaces = {"web"};
  auto updated = service->UpdateSchedule(stage.ctx(), "c1", update);
  ASSERT_THAT(updated, IsOk());

  const auto* req =
      stage.vorlan().CallsOf("UpdateCustomResource").back().RequestAs<apiext::UpdateCustomResourceRequest>();
  json sent = json::parse(req->data());
  // "paused" was true in the store and is gone here: a field the type carries is replaced even
  // when the caller left it at its default. The two fields it does not carry stay.
  EXPECT_EQ(sent["spec"], json::parse(R"({"schedule": "@daily", "skipImmediately": true,
    "template": {"includedNamespaces": ["web"], "csiSnapshotTimeout": "5m0s"}})"));
  EXPECT_EQ(sent["kind"], "Schedule");
  EXPECT_EQ(sent["apiVersion"], "velero.io/v1");
  // The caller gave no version, so a non-empty one must come from the object read before the
  // write.
  EXPECT_FALSE(sent["metadata"]["resourceVersion"].get<std::string>().empty());  // the stored one
  EXPECT_EQ(sent["status"], json({{"phase", "Enabled"}}));
}

TEST_F(ScheduleServiceTest, CreateListAndDelete) {
  velero::Schedule schedule;
  schedule.metadata.name = "s1";
  schedule.spec.schedule = "@daily";
  auto created = service->CreateSchedule(stage.ctx(), "c1", schedule);
  ASSERT_THAT(created, IsOk());
  // The caller set neither the kind nor the uid; both must be present in the returned object.
  EXPECT_EQ(created->typeMeta.kind, "Schedule");
  EXPECT_FALSE(created->metadata.uid.empty());

  // The name filter "s" is shorter than the stored name "s1", so this match relies on partial
  // names being accepted.
  query::QueryPage page = query::NewPage({query::CommonPageOpts(1, 10, "", ""), query::WithName("s")});
  auto list = service->ListSchedules(stage.ctx(), "c1", &page);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->items.size(), 1u);
  // ListSchedules writes the total back into the caller's page.
  EXPECT_EQ(page.Total, 1);
  // Listed objects keep what vorlan returned: no cluster annotation is added.
  EXPECT_TRUE(list->items[0].metadata.annotations.empty());

  ASSERT_THAT(service->DeleteSchedule(stage.ctx(), "c1", "s1"), IsOk());
  EXPECT_TRUE(stage.Stored("c1", "schedules", "s1").is_null());
  // Deleting again must report the missing object, not succeed silently.
  EXPECT_THAT(service->DeleteSchedule(stage.ctx(), "c1", "s1"), StatusIs(grpc::StatusCode::NOT_FOUND));
}

}  // namespace
}  // namespace tarnix::services::schedule
