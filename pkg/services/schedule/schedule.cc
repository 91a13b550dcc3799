/*
 * Serves the schedule operations by handing them to one customresource::Family bound to the
 * schedules resource, and switches spec.paused by a read, a comparison and a conditional write.
 * Create, delete, get, list and update return what the family returns. PauseSchedule and
 * ResumeSchedule both go through SetPaused and differ in the flag they pass.
 */
#include "pkg/services/schedule/schedule.h"

#include "pkg/velero/json.h"
#include "pkg/velero/names.h"

namespace tarnix::services::schedule {

// client_ is declared before schedules_ and so is initialised first; schedules_ must read through
// client_, because the parameter has been moved from by then. The client is dereferenced here and
// must not be null.
Services::Services(std::shared_ptr<const engine::VorlanClient> client)
    : client_(std::move(client)),
      schedules_(*client_->Apiextensions, customresource::kSchedules, client_->timeouts.vorlan.total) {}

std::shared_ptr<Services> New(std::shared_ptr<const engine::VorlanClient> client) {
  return std::make_shared<Services>(std::move(client));
}

StatusOr<velero::Schedule> Services::CreateSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                    velero::Schedule schedule) {
  return schedules_.Create(ctx, cluster, std::move(schedule));
}

grpc::Status Services::DeleteSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                      const std::string& name) {
  return schedules_.Delete(ctx, cluster, name);
}

StatusOr<velero::Schedule> Services::GetSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                 const std::string& name) {
  return schedules_.Get<velero::Schedule>(ctx, cluster, name);
}

StatusOr<velero::ScheduleList> Services::ListSchedules(const contextutil::Context& ctx, const std::string& cluster,
                                                       query::QueryPage* page) {
  return schedules_.List<velero::ScheduleList>(ctx, cluster, page);
}

StatusOr<velero::Schedule> Services::UpdateSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                    velero::Schedule schedule) {
  return schedules_.Update(ctx, cluster, std::move(schedule), *customresource::ScheduleRule());
}

StatusOr<velero::Schedule> Services::PauseSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                   const std::string& name) {
  return SetPaused(ctx, cluster, name, true);
}

StatusOr<velero::Schedule> Services::ResumeSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                    const std::string& name) {
  return SetPaused(ctx, cluster, name, false);
}

StatusOr<velero::Schedule> Services::SetPaused(const contextutil::Context& ctx, const std::string& cluster,
                                               const std::string& name, bool paused) {
  // One read serves both the decision and the write: the stored JSON is what gets written back, with
  // spec.paused (and the cluster-name annotation the read filled in) changed.
  TARNIX_ASSIGN_OR_RETURN(auto text, schedules_.GetText(ctx, cluster, name));
  // The same text is read twice: `stored` is the base of the write, while `schedule` is the typed
  // view that is compared and edited.
  TARNIX_ASSIGN_OR_RETURN(auto stored, schedules_.ParseData(text, cluster, name));
  TARNIX_ASSIGN_OR_RETURN(auto schedule, schedules_.DecodeData<velero::Schedule>(text, cluster, name));
  customresource::Family::FillClusterName(schedule.metadata, cluster);
  // Already in the wanted state: the answer carries the filled-in annotation, but the stored
  // object is left as it was.
  if (schedule.spec.paused == paused) return schedule;

  schedule.spec.paused = paused;
  auto updated = schedules_.UpdateFrom(ctx, cluster, stored, std::move(schedule), *customresource::ScheduleRule());
  // Read failures above return with their own status; a failed write is rewrapped as UNKNOWN and
  // keeps just the cause's text. Pausing s1 with PERMISSION_DENIED "denied" gives "failed to
  // update schedule s1: denied".
  if (!updated.ok()) {
    return UnknownError(std::string(paused ? "failed to update schedule " : "failed to resume schedule ") + name +
                        ": " + updated.status().error_message());
  }
  return updated;
}

}  // namespace tarnix::services::schedule
