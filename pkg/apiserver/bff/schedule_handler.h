// ScheduleHandler: the tarnix service `Schedule`. Each method reads the request, calls the schedule
// service (and, to hide schedules that made no backup, the backup service), converts between tarnix
// messages and Velero objects (convert/convert.h) and builds the response. Every method runs inside
// middleware::Unary, so it refuses a call without authorization and hands the caller's
// authorization to every vorlan call.
//
// Errors: a service's or conversion's error ends the call unchanged. UpdateSchedule refuses with
// code 3 a request whose path name and body metadata.name are both given and differ; a body without
// a name takes the path's.
//
// Thread safety: immutable after construction; methods run concurrently on the server's handler threads.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>

#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/services/backup/backup.h"
#include "pkg/services/schedule/schedule.h"
#include "pkg/util/contextutil/context.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"

namespace tarnix::bff {

class ScheduleHandler final {
 public:
  ScheduleHandler(std::shared_ptr<services::schedule::Service> services,
                  std::shared_ptr<services::backup::Service> backupService);

  grpc::Status ListSchedules(const contextutil::Context& ctx,
                             const ::tarnix::io::api::velero::v1alpha1::ListSchedulesRequest& req,
                             ::tarnix::io::api::velero::v1alpha1::ListSchedulesResponse* res);
  grpc::Status GetSchedule(const contextutil::Context& ctx,
                           const ::tarnix::io::api::velero::v1alpha1::GetScheduleRequest& req,
                           ::tarnix::io::api::velero::v1alpha1::Schedule* res);
  grpc::Status CreateSchedule(const contextutil::Context& ctx,
                              const ::tarnix::io::api::velero::v1alpha1::CreateScheduleRequest& req,
                              ::tarnix::io::api::velero::v1alpha1::Schedule* res);
  grpc::Status UpdateSchedule(const contextutil::Context& ctx,
                              const ::tarnix::io::api::velero::v1alpha1::UpdateScheduleRequest& req,
                              ::tarnix::io::api::velero::v1alpha1::Schedule* res);
  grpc::Status DeleteSchedule(const contextutil::Context& ctx,
                              const ::tarnix::io::api::velero::v1alpha1::DeleteScheduleRequest& req,
                              ::google::protobuf::Empty* res);
  grpc::Status PauseSchedule(const contextutil::Context& ctx,
                             const ::tarnix::io::api::velero::v1alpha1::PauseScheduleRequest& req,
                             ::tarnix::io::api::velero::v1alpha1::Schedule* res);
  grpc::Status ResumeSchedule(const contextutil::Context& ctx,
                              const ::tarnix::io::api::velero::v1alpha1::ResumeScheduleRequest& req,
                              ::tarnix::io::api::velero::v1alpha1::Schedule* res);

 private:
  const std::shared_ptr<services::schedule::Service> services_;
  const std::shared_ptr<services::backup::Service> backupService_;  // only to find schedules with backups
};

// A handler over fresh schedule and backup services that share the one client cache and vorlan bundle.
std::unique_ptr<ScheduleHandler> NewScheduleHandler(engine::InstanceManagerInterface& manager,
                                                    std::shared_ptr<const engine::VorlanClient> client);

}  // namespace tarnix::bff
