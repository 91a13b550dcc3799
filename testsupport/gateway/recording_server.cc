/*
 * Sends the RPCs of five gRPC services into one Recorder, which stores a copy of the call and
 * answers with the reply set for that method. gRPC calls a method of an Impl class, its macro-made
 * body adds the full method name, and Recorder::Handle does the rest. The call list and the reply
 * table are shared by the services under one mutex. A reply has to be set before the call it is
 * meant for.
 */
#include "testsupport/gateway/recording_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"

namespace tarnix::testsupport::gateway {
namespace {

namespace v1 = ::tarnix::io::api::v1alpha1;
namespace core = ::tarnix::io::api::core::v1alpha1;
namespace tc = ::tarnix::io::api::tarnixcluster::v1alpha1;
namespace st = ::tarnix::io::api::storage::v1alpha1;
namespace ve = ::tarnix::io::api::velero::v1alpha1;
using Empty = ::google::protobuf::Empty;

// #Service and #Method turn the arguments into text, so (Backup, GetBackup, ...) records
// "/tarnix.io.api.v1alpha1.Backup/GetBackup", the key that SetReply must be given. Service must
// therefore be the proto's service name, which the compiler does not check, while override catches
// a wrong method or message type. An RPC without a line below keeps the generated base's answer,
// UNIMPLEMENTED, and is not recorded.
#define TARNIX_RECORD(Service, Method, Req, Resp)                                              \
  grpc::Status Method(grpc::ServerContext* ctx, const Req* req, Resp* resp) override {         \
    return recorder_.Handle(ctx, "/tarnix.io.api.v1alpha1." #Service "/" #Method, *req, resp); \
  }

class KubernetesImpl final : public v1::Kubernetes::Service {
 public:
  explicit KubernetesImpl(Recorder& r) : recorder_(r) {}
  TARNIX_RECORD(Kubernetes, ListNamespacesSummary, core::ListNamespacesSummaryRequest,
                core::ListNamespacesSummaryResponse)
  TARNIX_RECORD(Kubernetes, ListTarnixClusters, tc::ListTarnixClustersRequest, tc::ListTarnixClustersResponse)
  TARNIX_RECORD(Kubernetes, ListVolumeSnapshotClasses, st::ListVolumeSnapshotClassesRequest,
                st::ListVolumeSnapshotClassesResponse)
  TARNIX_RECORD(Kubernetes, EnableVolumeSnapshotClass, st::EnableVolumeSnapshotClassRequest, st::VolumeSnapshotClass)
  TARNIX_RECORD(Kubernetes, ListAllUserRoleSummary, tc::ListAllUserRoleSummaryRequest,
                tc::ListAllUserRoleSummaryResponse)
  TARNIX_RECORD(Kubernetes, ListClusterPreferredResources, tc::ListClusterPreferredResourcesRequest,
                tc::ListClusterPreferredResourcesResponse)
  TARNIX_RECORD(Kubernetes, CreateResource, tc::CreateResourceRequest, tc::CreateResourceResponse)

 private:
  // Not owned. The bodies that TARNIX_RECORD writes use this name, so each Impl class needs a
  // member called recorder_.
  Recorder& recorder_;
};

class BackupStorageLocationImpl final : public v1::BackupStorageLocation::Service {
 public:
  explicit BackupStorageLocationImpl(Recorder& r) : recorder_(r) {}
  TARNIX_RECORD(BackupStorageLocation, ListBackupStorageLocations, ve::ListBackupStorageLocationsRequest,
                ve::ListBackupStorageLocationsResponse)
  TARNIX_RECORD(BackupStorageLocation, ListBackupStorageLocationsWithIdenticalBackend,
                ve::ListBackupStorageLocationsWithIdenticalBackendRequest,
                ve::ListBackupStorageLocationsWithIdenticalBackendResponse)
  TARNIX_RECORD(BackupStorageLocation, GetBackupStorageLocation, ve::GetBackupStorageLocationRequest,
                ve::BackupStorageLocation)
  TARNIX_RECORD(BackupStorageLocation, CreateBackupStorageLocation, ve::CreateBackupStorageLocationRequest,
                ve::BackupStorageLocation)
  TARNIX_RECORD(BackupStorageLocation, UpdateBackupStorageLocation, ve::UpdateBackupStorageLocationRequest,
                ve::BackupStorageLocation)
  TARNIX_RECORD(BackupStorageLocation, DeleteBackupStorageLocation, ve::DeleteBackupStorageLocationRequest, Empty)

 private:
  Recorder& recorder_;
};

class RestoreImpl final : public v1::Restore::Service {
 public:
  explicit RestoreImpl(Recorder& r) : recorder_(r) {}
  TARNIX_RECORD(Restore, ListRestores, ve::ListRestoresRequest, ve::ListRestoresResponse)
  TARNIX_RECORD(Restore, GetRestore, ve::GetRestoreRequest, ve::Restore)
  TARNIX_RECORD(Restore, CreateRestore, ve::CreateRestoreRequest, ve::Restore)
  TARNIX_RECORD(Restore, DeleteRestore, ve::DeleteRestoreRequest, Empty)

 private:
  Recorder& recorder_;
};

class ScheduleImpl final : public v1::Schedule::Service {
 public:
  explicit ScheduleImpl(Recorder& r) : recorder_(r) {}
  TARNIX_RECORD(Schedule, ListSchedules, ve::ListSchedulesRequest, ve::ListSchedulesResponse)
  TARNIX_RECORD(Schedule, GetSchedule, ve::GetScheduleRequest, ve::Schedule)
  TARNIX_RECORD(Schedule, CreateSchedule, ve::CreateScheduleRequest, ve::Schedule)
  TARNIX_RECORD(Schedule, UpdateSchedule, ve::UpdateScheduleRequest, ve::Schedule)
  TARNIX_RECORD(Schedule, DeleteSchedule, ve::DeleteScheduleRequest, Empty)
  TARNIX_RECORD(Schedule, PauseSchedule, ve::PauseScheduleRequest, ve::Schedule)
  TARNIX_RECORD(Schedule, ResumeSchedule, ve::ResumeScheduleRequest, ve::Schedule)

 private:
  Recorder& recorder_;
};

class BackupImpl final : public v1::Backup::Service {
 public:
  explicit BackupImpl(Recorder& r) : recorder_(r) {}
  TARNIX_RECORD(Backup, ListBackups, ve::ListBackupsRequest, ve::ListBackupsResponse)
  TARNIX_RECORD(Backup, GetBackup, ve::GetBackupRequest, ve::Backup)
  TARNIX_RECORD(Backup, CreateBackup, ve::CreateBackupRequest, ve::Backup)
  TARNIX_RECORD(Backup, UpdateBackup, ve::UpdateBackupRequest, ve::Backup)
  TARNIX_RECORD(Backup, DeleteBackup, ve::DeleteBackupRequest, Empty)

 private:
  Recorder& recorder_;
};

#undef TARNIX_RECORD

}  // namespace

// Only declared in the header, which so needs no generated service code. The services get the same
// Recorder, so calls to different ones land in one list.
struct RecordingServer::Services {
  explicit Services(Recorder& r) : kubernetes(r), bsl(r), restore(r), schedule(r), backup(r) {}
  KubernetesImpl kubernetes;
  BackupStorageLocationImpl bsl;
  RestoreImpl restore;
  ScheduleImpl schedule;
  BackupImpl backup;
};

// The lock is held from the copy to the answer, so concurrent RPCs are recorded one at a time and
// a reply cannot change while it is being used. The request is gRPC's and ends with the call,
// hence the copy.
grpc::Status Recorder::Handle(grpc::ServerContext* ctx, const char* method, const google::protobuf::Message& request,
                              google::protobuf::Message* response) {
  std::lock_guard<std::mutex> lock(mu_);
  RecordedCall call;
  call.method = method;
  call.request.reset(request.New());
  call.request->CopyFrom(request);
  // Keys and values are string_refs without a terminating zero, so their sizes are passed along. A
  // key sent twice stays as two entries in the multimap.
  for (const auto& [k, v] : ctx->client_metadata()) {
    call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  // gRPC gives time_point::max() for a call without a deadline.
  call.has_deadline = ctx->deadline() != std::chrono::system_clock::time_point::max();
  calls_.push_back(std::move(call));
  // The reply is looked up, not removed, so it answers later calls to the method too, until
  // SetReply replaces it. The call is already in the list, even when the reply is an error.
  auto it = replies_.find(method);
  if (it == replies_.end()) return grpc::Status::OK;
  for (const auto& [k, v] : it->second.initial_metadata) ctx->AddInitialMetadata(k, v);
  // Must be of the method's response type, since CopyFrom needs equal descriptors. With an error
  // status gRPC does not send the message.
  if (it->second.response) response->CopyFrom(*it->second.response);
  return it->second.status;
}

void Recorder::SetReply(const std::string& method, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[method] = std::move(reply);
}

std::vector<RecordedCall> Recorder::TakeCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedCall> out;
  out.swap(calls_);
  return out;
}

RecordingServer::RecordingServer() : services_(std::make_unique<Services>(recorder_)) {
  grpc::ServerBuilder builder;
  // Port 0 asks the system for a free one; port_ is filled in by BuildAndStart, not here.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(&services_->schedule);
  builder.RegisterService(&services_->backup);
  builder.RegisterService(&services_->restore);
  builder.RegisterService(&services_->bsl);
  builder.RegisterService(&services_->kubernetes);
  server_ = builder.BuildAndStart();
}

// A deadline of now cancels calls still running instead of waiting for them to finish. The members
// then go in reverse order, server_ before services_ before recorder_, so no handler outlives what
// it uses.
RecordingServer::~RecordingServer() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

}  // namespace tarnix::testsupport::gateway
