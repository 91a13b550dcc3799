// KubernetesHandler: the tarnix service `Kubernetes`: namespaces, member clusters with their Velero
// state, volume snapshot classes and the switch of the class Velero uses, role summaries, preferred
// resources and raw resource creation. Each method reads the request, calls the cluster service
// (pkg/services/kubernetes), converts (convert/convert.h) and builds the response. Every method runs
// inside middleware::Unary, so it refuses a call without authorization and hands the caller's
// authorization to every vorlan call.
//
// ListTarnixClusters probes the running clusters for a working Velero and EnableVolumeSnapshotClass
// turns the label off on the other labelled classes, each as a task group of its request on the
// process's executor (at most 10 tasks at once; on the request's own thread when the executor has no
// thread to spare); the call returns only after every task it started ended. The cluster list comes
// back in the order in which the probes finished. Each probe holds a slot of its cluster's share of
// the handler threads (engine::ClusterShare) while it runs; a cluster whose share is used up is not
// probed and is listed as a cluster that could not be probed: not installed, its error the refusal
// "too many requests waiting on cluster <name>".
//
// Reads through the vorlan ingress carry no credentials, so ListVolumeSnapshotClasses first has vorlan
// confirm the caller's access to the cluster, and EnableVolumeSnapshotClass reads the class to enable
// through vorlan before it changes anything (a missing class leaves every other class as it was).
//
// Errors: a service's or conversion's error ends the call unchanged (vorlan statuses keep their code).
// Failed disables of EnableVolumeSnapshotClass end it with one error (code 2): the text of a single
// error, or "[a, b]" with the distinct texts in the order the tasks finished.
//
// Thread safety: immutable after construction; methods run concurrently on the server's handler threads.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "pkg/engine/cluster_share.h"
#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/services/kubernetes/kubernetes.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/workerpool/executor.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"

namespace tarnix::bff {

// The tasks of a fan-out request that run at once.
inline constexpr std::size_t kFanOutWorkers = 10;

class KubernetesHandler final {
 public:
  // executor runs the fan-out tasks (null: on the request's own thread, one after another); share
  // counts the cluster list's probes per cluster (null: they are not counted; it must outlive the
  // handler).
  KubernetesHandler(std::shared_ptr<services::kubernetes::Service> services, util::Executor* executor,
                    engine::ClusterShare* share = nullptr);

  grpc::Status ListNamespacesSummary(const contextutil::Context& ctx,
                                     const ::tarnix::io::api::core::v1alpha1::ListNamespacesSummaryRequest& req,
                                     ::tarnix::io::api::core::v1alpha1::ListNamespacesSummaryResponse* res);
  grpc::Status ListTarnixClusters(const contextutil::Context& ctx,
                                  const ::tarnix::io::api::tarnixcluster::v1alpha1::ListTarnixClustersRequest& req,
                                  ::tarnix::io::api::tarnixcluster::v1alpha1::ListTarnixClustersResponse* res);
  grpc::Status ListVolumeSnapshotClasses(
      const contextutil::Context& ctx,
      const ::tarnix::io::api::storage::v1alpha1::ListVolumeSnapshotClassesRequest& req,
      ::tarnix::io::api::storage::v1alpha1::ListVolumeSnapshotClassesResponse* res);
  grpc::Status EnableVolumeSnapshotClass(
      const contextutil::Context& ctx,
      const ::tarnix::io::api::storage::v1alpha1::EnableVolumeSnapshotClassRequest& req,
      ::tarnix::io::api::storage::v1alpha1::VolumeSnapshotClass* res);
  grpc::Status ListAllUserRoleSummary(
      const contextutil::Context& ctx,
      const ::tarnix::io::api::tarnixcluster::v1alpha1::ListAllUserRoleSummaryRequest& req,
      ::tarnix::io::api::tarnixcluster::v1alpha1::ListAllUserRoleSummaryResponse* res);
  grpc::Status ListClusterPreferredResources(
      const contextutil::Context& ctx,
      const ::tarnix::io::api::tarnixcluster::v1alpha1::ListClusterPreferredResourcesRequest& req,
      ::tarnix::io::api::tarnixcluster::v1alpha1::ListClusterPreferredResourcesResponse* res);
  grpc::Status CreateResource(const contextutil::Context& ctx,
                              const ::tarnix::io::api::tarnixcluster::v1alpha1::CreateResourceRequest& req,
                              ::tarnix::io::api::tarnixcluster::v1alpha1::CreateResourceResponse* res);

 private:
  const std::shared_ptr<services::kubernetes::Service> services_;
  util::Executor* const executor_;
  engine::ClusterShare* const share_;
};

// A handler over a fresh cluster service on the one client cache and vorlan bundle.
std::unique_ptr<KubernetesHandler> NewKubernetesHandler(engine::InstanceManagerInterface& manager,
                                                        std::shared_ptr<const engine::VorlanClient> client,
                                                        util::Executor* executor,
                                                        engine::ClusterShare* share = nullptr);

}  // namespace tarnix::bff
