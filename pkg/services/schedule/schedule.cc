#include "pkg/services/schedule/schedule.h"

#include "pkg/services/backup/customresource/family.h"
#include "pkg/velero/json.h"
#include "pkg/velero/names.h"

namespace tarnix::services::schedule {

namespace {

StatusOr<customresource::Family> Schedules(const engine::VorlanClient& client, const ResourceTable& resources) {
  auto gvr = LookupResource(resources, kScheduleKey);
  if (!gvr.ok()) return gvr.status();
  return customresource::Family(*client.Apiextensions, *gvr, velero::kScheduleKind, client.timeouts.vorlan.total);
}

}  // namespace

ResourceTable DefaultResources() {
  return {{kScheduleKey, {velero::kGroup, velero::kVersion, velero::kScheduleResource}}};
}

Services::Services(engine::InstanceManagerInterface& manager, std::shared_ptr<const engine::VorlanClient> client,
                   ResourceTable resources)
    : scheduleManager_(manager), client_(std::move(client)), resources_(std::move(resources)) {}

std::shared_ptr<Services> New(engine::InstanceManagerInterface& manager,
                              std::shared_ptr<const engine::VorlanClient> client, ResourceTable resources) {
  return std::make_shared<Services>(manager, std::move(client), std::move(resources));
}

StatusOr<velero::Schedule> Services::CreateSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                    velero::Schedule schedule) {
  auto family = Schedules(*client_, resources_);
  if (!family.ok()) return family.status();
  return family->Create(ctx, cluster, std::move(schedule));
}

grpc::Status Services::DeleteSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                      const std::string& name) {
  auto family = Schedules(*client_, resources_);
  if (!family.ok()) return family.status();
  return family->Delete(ctx, cluster, name);
}

StatusOr<velero::Schedule> Services::GetSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                 const std::string& name) {
  auto family = Schedules(*client_, resources_);
  if (!family.ok()) return family.status();
  return family->Get<velero::Schedule>(ctx, cluster, name);
}

StatusOr<velero::ScheduleList> Services::ListSchedules(const contextutil::Context& ctx, const std::string& cluster,
                                                       query::QueryPage* page) {
  auto family = Schedules(*client_, resources_);
  if (!family.ok()) return family.status();
  return family->List<velero::ScheduleList>(ctx, cluster, page);
}

StatusOr<velero::Schedule> Services::UpdateSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                    velero::Schedule schedule) {
  auto family = Schedules(*client_, resources_);
  if (!family.ok()) return family.status();
  return family->Update(ctx, cluster, std::move(schedule), *customresource::ScheduleRule());
}

StatusOr<velero::Schedule> Services::PauseSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                   const std::string& name) {
  return setPaused(ctx, cluster, name, true);
}

StatusOr<velero::Schedule> Services::ResumeSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                    const std::string& name) {
  return setPaused(ctx, cluster, name, false);
}

StatusOr<velero::Schedule> Services::setPaused(const contextutil::Context& ctx, const std::string& cluster,
                                               const std::string& name, bool paused) {
  auto family = Schedules(*client_, resources_);
  if (!family.ok()) return family.status();
  // One read serves both the decision and the write: the stored JSON is what gets written back, with
  // spec.paused (and the cluster-name annotation the read filled in) changed.
  auto text = family->GetText(ctx, cluster, name);
  if (!text.ok()) return text.status();
  auto stored = velero::ParseJSONObject(*text);
  if (!stored.ok()) return stored.status();
  auto schedule = velero::DecodeJSON<velero::Schedule>(*text);
  if (!schedule.ok()) return schedule.status();
  customresource::Family::FillClusterName(schedule->metadata, cluster);
  if (schedule->spec.paused == paused) return schedule;

  schedule->spec.paused = paused;
  auto updated = family->UpdateFrom(ctx, cluster, *stored, std::move(schedule).value(),
                                    *customresource::ScheduleRule());
  if (!updated.ok()) {
    return UnknownError(std::string(paused ? "failed to update schedule " : "failed to resume schedule ") + name +
                        ": " + updated.status().error_message());
  }
  return updated;
}

}  // namespace tarnix::services::schedule
