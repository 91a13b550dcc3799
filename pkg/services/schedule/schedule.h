// The schedule service: reads and writes Velero Schedules in namespace "velero" of a member cluster,
// one call of the vorlan Apiextensions service each (the object travels as its JSON text), and
// pauses and resumes schedules.
//
// Layers: called by the request handlers; calls the list query encoding (pkg/services/query) and the vorlan
// client (pkg/engine) only.
//
// Errors: a vorlan status comes back unchanged; a response that does not decode gives code 2 with
// the decoder's text; a list query that cannot be encoded gives code 3 before any vorlan call.
//
// Thread safety: Services is immutable after New; every operation may run on many threads at once.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/support/status.h>

#include "pkg/engine/vorlan_client.h"
#include "pkg/services/customresource/family.h"
#include "pkg/services/query/query.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/statusor.h"
#include "pkg/velero/types.h"

namespace tarnix::services::schedule {

class Service {
 public:
  virtual ~Service() = default;

  // Creates the schedule (kind, apiVersion and namespace "velero" set here; generateName honoured).
  virtual StatusOr<velero::Schedule> CreateSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                    velero::Schedule schedule) = 0;
  virtual grpc::Status DeleteSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                      const std::string& name) = 0;
  // The stored schedule; the cluster-name annotation is set to `cluster` when missing.
  virtual StatusOr<velero::Schedule> GetSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                 const std::string& name) = 0;
  // One page (page may be null); undecodable items are skipped; totals from vorlan's pagination.
  virtual StatusOr<velero::ScheduleList> ListSchedules(const contextutil::Context& ctx, const std::string& cluster,
                                                       query::QueryPage* page) = 0;
  // Replaces the fields the tarnix API carries of the schedule named by schedule.metadata.name
  // (read-modify-write: the status, the template's csiSnapshotTimeout, owner reference uids and
  // unknown fields survive). An empty resourceVersion takes the stored one.
  virtual StatusOr<velero::Schedule> UpdateSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                    velero::Schedule schedule) = 0;
  // Sets spec.paused; a schedule already paused is returned as read and nothing is written. An
  // update failure gives code 2 "failed to update schedule <name>: <cause>".
  virtual StatusOr<velero::Schedule> PauseSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                   const std::string& name) = 0;
  // Clears spec.paused; likewise, with "failed to resume schedule <name>: <cause>".
  virtual StatusOr<velero::Schedule> ResumeSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                                    const std::string& name) = 0;
};

class Services : public Service {
 public:
  explicit Services(std::shared_ptr<const engine::VorlanClient> client);

  StatusOr<velero::Schedule> CreateSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                            velero::Schedule schedule) override;
  grpc::Status DeleteSchedule(const contextutil::Context& ctx, const std::string& cluster,
                              const std::string& name) override;
  StatusOr<velero::Schedule> GetSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                         const std::string& name) override;
  StatusOr<velero::ScheduleList> ListSchedules(const contextutil::Context& ctx, const std::string& cluster,
                                               query::QueryPage* page) override;
  StatusOr<velero::Schedule> UpdateSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                            velero::Schedule schedule) override;
  StatusOr<velero::Schedule> PauseSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                           const std::string& name) override;
  StatusOr<velero::Schedule> ResumeSchedule(const contextutil::Context& ctx, const std::string& cluster,
                                            const std::string& name) override;

 private:
  StatusOr<velero::Schedule> SetPaused(const contextutil::Context& ctx, const std::string& cluster,
                                       const std::string& name, bool paused);

  std::shared_ptr<const engine::VorlanClient> client_;
  const customresource::Family schedules_;
};

std::shared_ptr<Services> New(std::shared_ptr<const engine::VorlanClient> client);

}  // namespace tarnix::services::schedule
