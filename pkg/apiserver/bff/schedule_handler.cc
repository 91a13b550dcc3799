/*
 * Serves schedule calls by turning API messages into Velero schedules, handing them to the
 * schedule service and converting what it gives back through Respond. Create and update convert
 * the body first, so a body that fails conversion never reaches the service. Listing is the one
 * call that also asks the backup service, once per schedule of the page, unless the request wants
 * schedules without backups too. The handler changes no state of its own between calls; paging
 * totals travel in a QueryPage that lives for one call.
 */
#include "pkg/apiserver/bff/schedule_handler.h"

#include <string>

#include "api/enumutil/enumutil.h"
#include "pkg/apiserver/bff/convert/convert.h"
#include "pkg/apiserver/bff/handler_common.h"
#include "pkg/apiserver/middleware/unary.h"
#include "pkg/services/query/query.h"
#include "pkg/velero/names.h"

namespace tarnix::bff {

namespace {

namespace v1 = ::tarnix::io::api::velero::v1alpha1;

// Converts a schedule the service gave back into the response.
grpc::Status Respond(const StatusOr<velero::Schedule>& schedule, v1::Schedule* res) {
  // On an error res stays untouched and the status goes out with the code and text the service
  // gave it.
  if (!schedule.ok()) return schedule.status();
  *res = convertVeleroScheduleToTarnixSchedule(*schedule);
  return grpc::Status::OK;
}

}  // namespace

ScheduleHandler::ScheduleHandler(std::shared_ptr<services::schedule::Service> services,
                                 std::shared_ptr<services::backup::Service> backupService)
    : services_(std::move(services)), backupService_(std::move(backupService)) {}

std::unique_ptr<ScheduleHandler> NewScheduleHandler(engine::InstanceManagerInterface& manager,
                                                    std::shared_ptr<const engine::VorlanClient> client) {
  return std::make_unique<ScheduleHandler>(services::schedule::New(client), services::backup::New(client));
}

grpc::Status ScheduleHandler::ListSchedules(const contextutil::Context& ctx, const v1::ListSchedulesRequest& req,
                                            v1::ListSchedulesResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    services::query::QueryPage page = services::query::NewPage({
        services::query::CommonPageOpts(req.page(), req.page_size(), enumutil::EnumName(req.sort_by()),
                                        enumutil::EnumName(req.sort_dir())),
        services::query::WithName(req.fuzzy_name()),
    });
    TARNIX_ASSIGN_OR_RETURN(auto&& schedules, services_->ListSchedules(ctx, req.cluster(), &page));

    for (const auto& schedule : schedules.items) {
      // The filter costs one backup call per schedule, made one after another: a page of 20
      // schedules means 20 probes before the answer. Each probe has its own QueryPage, so the
      // schedule totals in page are not overwritten by backup counts.
      if (!req.show_schedule_without_backup()) {
        // Only schedules that made a backup are shown; a failed probe hides the schedule too.
        services::query::QueryPage probe = services::query::NewPage(
            {services::query::WithLabels({{velero::kScheduleNameLabel, schedule.metadata.name}})});
        auto backups = backupService_->ListBackups(ctx, req.cluster(), &probe);
        if (!backups.ok() || backups->items.empty()) continue;
      }
      *res->add_items() = convertVeleroScheduleToTarnixSchedule(schedule);
    }
    // The totals are those ListSchedules left in page, counted before the loop hides anything:
    // with three schedules of which one made a backup, the answer has one item and a total of 3. A
    // page can therefore come out short, or empty, while later pages still have items.
    SetPagination(page, res->mutable_pagination());
    return grpc::Status::OK;
  });
}

grpc::Status ScheduleHandler::GetSchedule(const contextutil::Context& ctx, const v1::GetScheduleRequest& req,
                                          v1::Schedule* res) {
  return middleware::Unary(
      ctx, [&]() -> grpc::Status { return Respond(services_->GetSchedule(ctx, req.cluster(), req.name()), res); });
}

grpc::Status ScheduleHandler::CreateSchedule(const contextutil::Context& ctx, const v1::CreateScheduleRequest& req,
                                             v1::Schedule* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    // An unset protobuf message field reads as an empty default, so has_schedule is asked first
    // and a missing body is passed on as null, which keeps it distinct from an empty one.
    auto schedule = convertTarnixScheduleToVeleroSchedule(req.has_schedule() ? &req.schedule() : nullptr);
    if (!schedule.ok()) return schedule.status();
    return Respond(services_->CreateSchedule(ctx, req.cluster(), std::move(schedule).value()), res);
  });
}

grpc::Status ScheduleHandler::UpdateSchedule(const contextutil::Context& ctx, const v1::UpdateScheduleRequest& req,
                                             v1::Schedule* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    auto schedule = convertTarnixScheduleToVeleroSchedule(req.has_schedule() ? &req.schedule() : nullptr);
    if (!schedule.ok()) return schedule.status();
    // Needs the converted body's name, and must run before the move below because it may fill that
    // name in. Path upd-a with an unnamed body updates upd-a; path upd-a with a body named upd-b
    // ends here, before any write.
    TARNIX_RETURN_IF_ERROR(ResolveUpdateName(req.name(), schedule->metadata.name));
    return Respond(services_->UpdateSchedule(ctx, req.cluster(), std::move(schedule).value()), res);
  });
}

grpc::Status ScheduleHandler::DeleteSchedule(const contextutil::Context& ctx, const v1::DeleteScheduleRequest& req,
                                             google::protobuf::Empty*) {
  return middleware::Unary(ctx,
                           [&]() -> grpc::Status { return services_->DeleteSchedule(ctx, req.cluster(), req.name()); });
}

grpc::Status ScheduleHandler::PauseSchedule(const contextutil::Context& ctx, const v1::PauseScheduleRequest& req,
                                            v1::Schedule* res) {
  // The request carries only a name, so there is nothing to convert on the way in. Pausing a
  // schedule that is already paused answers it without a second write.
  return middleware::Unary(
      ctx, [&]() -> grpc::Status { return Respond(services_->PauseSchedule(ctx, req.cluster(), req.name()), res); });
}

grpc::Status ScheduleHandler::ResumeSchedule(const contextutil::Context& ctx, const v1::ResumeScheduleRequest& req,
                                             v1::Schedule* res) {
  return middleware::Unary(
      ctx, [&]() -> grpc::Status { return Respond(services_->ResumeSchedule(ctx, req.cluster(), req.name()), res); });
}

}  // namespace tarnix::bff
