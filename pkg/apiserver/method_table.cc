#include "pkg/apiserver/method_table.h"

#include <utility>
#include <vector>

#include "pkg/util/contextutil/request_scope.h"
#include "pkg/util/statusor.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"

namespace tarnix::apiserver {
namespace {

namespace v1 = ::tarnix::io::api::v1alpha1;
using google::protobuf::Message;

struct Binding {
  const char* name;
  Invoker invoke;
  const google::protobuf::Descriptor* input;
  const google::protobuf::Descriptor* output;
};

// The call of one handler method: its request and response types are checked against the
// descriptor when the table is built, so the casts are safe.
template <class S, class Req, class Res>
Binding Bind(const char* name, S* service, grpc::Status (S::*method)(grpc::ServerContext*, const Req*, Res*)) {
  Invoker invoke = [service, method](const contextutil::Context& ctx, const Message& request, Message* response) {
    // Nothing is called for a request whose time ran out before it got here.
    if (ctx.Expired()) return DeadlineExceededError("Deadline Exceeded");
    contextutil::RequestScope scope(ctx);
    return (service->*method)(nullptr, static_cast<const Req*>(&request), static_cast<Res*>(response));
  };
  return Binding{name, std::move(invoke), Req::descriptor(), Res::descriptor()};
}

#define TARNIX_BIND(Svc, Method) Bind(#Method, s, &v1::Svc::Service::Method)

// The methods of each tarnix service. A service whose descriptor gains a method fails start-up
// until the method is listed here.
std::vector<Binding> BindingsOf(grpc::Service* handler) {
  if (auto* s = dynamic_cast<v1::Schedule::Service*>(handler)) {
    return {TARNIX_BIND(Schedule, ListSchedules),  TARNIX_BIND(Schedule, GetSchedule),
            TARNIX_BIND(Schedule, CreateSchedule), TARNIX_BIND(Schedule, UpdateSchedule),
            TARNIX_BIND(Schedule, DeleteSchedule), TARNIX_BIND(Schedule, PauseSchedule),
            TARNIX_BIND(Schedule, ResumeSchedule)};
  }
  if (auto* s = dynamic_cast<v1::Backup::Service*>(handler)) {
    return {TARNIX_BIND(Backup, ListBackups), TARNIX_BIND(Backup, GetBackup), TARNIX_BIND(Backup, CreateBackup),
            TARNIX_BIND(Backup, UpdateBackup), TARNIX_BIND(Backup, DeleteBackup)};
  }
  if (auto* s = dynamic_cast<v1::Restore::Service*>(handler)) {
    return {TARNIX_BIND(Restore, ListRestores), TARNIX_BIND(Restore, GetRestore), TARNIX_BIND(Restore, CreateRestore),
            TARNIX_BIND(Restore, DeleteRestore)};
  }
  if (auto* s = dynamic_cast<v1::BackupStorageLocation::Service*>(handler)) {
    return {TARNIX_BIND(BackupStorageLocation, ListBackupStorageLocations),
            TARNIX_BIND(BackupStorageLocation, ListBackupStorageLocationsWithIdenticalBackend),
            TARNIX_BIND(BackupStorageLocation, GetBackupStorageLocation),
            TARNIX_BIND(BackupStorageLocation, CreateBackupStorageLocation),
            TARNIX_BIND(BackupStorageLocation, UpdateBackupStorageLocation),
            TARNIX_BIND(BackupStorageLocation, DeleteBackupStorageLocation)};
  }
  if (auto* s = dynamic_cast<v1::Kubernetes::Service*>(handler)) {
    return {TARNIX_BIND(Kubernetes, ListNamespacesSummary),
            TARNIX_BIND(Kubernetes, ListTarnixClusters),
            TARNIX_BIND(Kubernetes, ListVolumeSnapshotClasses),
            TARNIX_BIND(Kubernetes, EnableVolumeSnapshotClass),
            TARNIX_BIND(Kubernetes, ListAllUserRoleSummary),
            TARNIX_BIND(Kubernetes, ListClusterPreferredResources),
            TARNIX_BIND(Kubernetes, CreateResource)};
  }
  return {};
}

#undef TARNIX_BIND

const google::protobuf::ServiceDescriptor* DescriptorOf(grpc::Service* handler) {
  const char* name = nullptr;
  if (dynamic_cast<v1::Schedule::Service*>(handler)) name = "tarnix.io.api.v1alpha1.Schedule";
  if (dynamic_cast<v1::Backup::Service*>(handler)) name = "tarnix.io.api.v1alpha1.Backup";
  if (dynamic_cast<v1::Restore::Service*>(handler)) name = "tarnix.io.api.v1alpha1.Restore";
  if (dynamic_cast<v1::BackupStorageLocation::Service*>(handler)) name = "tarnix.io.api.v1alpha1.BackupStorageLocation";
  if (dynamic_cast<v1::Kubernetes::Service*>(handler)) name = "tarnix.io.api.v1alpha1.Kubernetes";
  if (name == nullptr) return nullptr;
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
}

}  // namespace

grpc::Status MethodTable::Add(grpc::Service* handler) {
  const google::protobuf::ServiceDescriptor* service = DescriptorOf(handler);
  if (service == nullptr) return grpc::Status(grpc::StatusCode::INTERNAL, "method table: not a tarnix service handler");
  std::vector<Binding> bindings = BindingsOf(handler);
  std::vector<MethodEntry> added;
  google::protobuf::MessageFactory* factory = google::protobuf::MessageFactory::generated_factory();
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    Binding* found = nullptr;
    for (auto& b : bindings) {
      if (method->name() == b.name) found = &b;
    }
    if (found == nullptr || found->input != method->input_type() || found->output != method->output_type()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "method table: no call for " + method->full_name());
    }
    MethodEntry e;
    e.method = method;
    e.full_method = "/" + service->full_name() + "/" + method->name();
    e.request_prototype = factory->GetPrototype(method->input_type());
    e.response_prototype = factory->GetPrototype(method->output_type());
    e.invoke = std::move(found->invoke);
    added.push_back(std::move(e));
  }
  for (auto& e : added) {
    std::string key = e.full_method;
    entries_.insert_or_assign(std::move(key), std::move(e));
  }
  return grpc::Status::OK;
}

const MethodEntry* MethodTable::Find(std::string_view full_method) const {
  auto it = entries_.find(full_method);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<const MethodEntry*> MethodTable::Service(const std::string& service_full_name) const {
  std::vector<const MethodEntry*> out;
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service_full_name);
  if (service == nullptr) return out;
  for (int i = 0; i < service->method_count(); ++i) {
    if (const MethodEntry* e = Find("/" + service_full_name + "/" + service->method(i)->name())) out.push_back(e);
  }
  return out;
}

}  // namespace tarnix::apiserver
