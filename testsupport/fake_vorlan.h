// FakeVorlan: an in-process vorlan gRPC server on 127.0.0.1 (ephemeral port) serving the eleven
// methods the server calls, over a ResourceStore shared with FakeIngress:
//   Apiextensions: ListCustomResources (page/page_size, name as fuzzy filter, sort_by/sort_dir,
//     label_selector, field_selector, show_detail), GetCustomResourceJSON, CreateCustomResource
//     (generateName honoured), UpdateCustomResource, PatchCustomResource (1 JSON patch, 2 merge
//     patch), DeleteCustomResource, CreateResource (JSON texts);
//   Cluster: ListClusters, ListClusterPreferredResources; Core: ListClusterNamespaceSummary;
//   RBAC: ListAllUserRoleSummary.
// Unknown clusters give code 5 and a missing object code 5 with the Kubernetes not-found text.
//
// Tests can inject a status per method and read a record of every call with its metadata.
//
// Thread safety: all operations may be called from any thread while the server runs.
//
// Use:
//   auto store = std::make_shared<ResourceStore>();
//   store->AddCluster({"c1"});
//   FakeVorlan vorlan(store);               // listening when constructed
//   auto client = engine::New(root, vorlan.address());
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "testsupport/resource_store.h"

namespace google::protobuf {
class Message;
}

namespace tarnix::testsupport {

struct VorlanCall {
  std::string method;                                        // e.g. "ListCustomResources"
  std::multimap<std::string, std::string> metadata;          // client metadata (authorization, ...)
  std::shared_ptr<const google::protobuf::Message> request;  // a copy of the request

  template <typename T>
  const T* RequestAs() const {
    return dynamic_cast<const T*>(request.get());
  }
  // The "authorization" value, or "" when absent.
  std::string Authorization() const;
};

class FakeVorlan {
 public:
  explicit FakeVorlan(std::shared_ptr<ResourceStore> store, int port = 0);  // 0: ephemeral
  ~FakeVorlan();
  FakeVorlan(const FakeVorlan&) = delete;
  FakeVorlan& operator=(const FakeVorlan&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;
  int port() const { return port_; }
  ResourceStore& store() { return *store_; }

  // Every later call of `method` fails with `status` until ClearError (times < 0: every call;
  // otherwise only the next `times` calls).
  void InjectError(const std::string& method, grpc::Status status, int times = -1);
  void ClearError(const std::string& method);

  // Role summaries answered by ListAllUserRoleSummary (serialised ListAllUserRoleSummaryResponse) per
  // cluster; default: an empty response.
  void SetRoleSummary(const std::string& cluster, const std::string& serialized_response);

  std::vector<VorlanCall> Calls() const;
  std::vector<VorlanCall> CallsOf(const std::string& method) const;
  void ClearCalls();

  // Internal: records a call and gives the injected status, if any (OK otherwise).
  grpc::Status Record(const std::string& method, const void* server_context, const google::protobuf::Message& request);
  std::string RoleSummary(const std::string& cluster) const;

 private:
  struct Injected {
    grpc::Status status;
    int times;
  };
  struct Services;

  std::shared_ptr<ResourceStore> store_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::vector<VorlanCall> calls_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Injected> errors_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string> roles_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarnix::testsupport
