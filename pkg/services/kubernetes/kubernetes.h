// The cluster service: what the server does with a member cluster as a whole rather than with one
// Velero object. It lists clusters, namespaces, preferred API resources and role summaries and creates
// raw resources (one vorlan call each, with the caller's authorization); it probes whether Velero is
// installed and working in a cluster; it lists any resource of a cluster page by page through the
// fleetscope search API; it switches the Velero label of volume snapshot classes on and off (vorlan
// patches); and it reads the S3 credentials of a cluster's Velero installation.
//
// Reads that need a live Kubernetes client (the Velero probe, GetNamespace, ListCustomResources,
// GetS3Config) go through the per-cluster client cache, that is, through the vorlan ingress, which
// carries no credentials: a caller that exposes their results to a user first confirms the user's
// access with vorlan (CheckVolumeSnapshotClassAccess for the snapshot classes).
//
// Layers: called by the request handlers (and the S3 link helpers for GetS3Config); calls the list
// query encoding (pkg/services/query), the vorlan client and the client cache (pkg/engine) only.
//
// Errors: a vorlan status comes back unchanged; Kubernetes errors as pkg/kube reports them (code 2
// with the API's text; kube::IsNotFound tells absence apart); the texts this file names otherwise.
//
// Thread safety: Services is immutable after New; every operation may run on many threads at once
// (the client cache locks itself). Nothing is kept between calls.
#pragma once

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/kube/client.h"
#include "pkg/kube/types.h"
#include "pkg/services/query/query.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/statusor.h"
#include "vorlan.io/api/apiextensions/v1alpha1/custom_resource_definition.pb.h"
#include "vorlan.io/api/clusters/v1alpha1/cluster.pb.h"
#include "vorlan.io/api/rbac/v1alpha1/common.pb.h"

namespace tarnix::services::kubernetes {

namespace vorlanext = ::vorlan::io::api::apiextensions::v1alpha1;
namespace vorlanclusters = ::vorlan::io::api::clusters::v1alpha1;
namespace vorlanrbac = ::vorlan::io::api::rbac::v1alpha1;

// Velero's fixed names.
inline constexpr char kVeleroNamespace[] = "velero";
inline constexpr char kVeleroDeployment[] = "velero";
inline constexpr char kNodeAgentDaemonSet[] = "node-agent";
inline constexpr char kCredentialsVolume[] = "cloud-credentials";
inline constexpr char kCredentialsSecretKey[] = "cloud";
inline constexpr char kBSLPhaseAvailable[] = "Available";
inline constexpr char kVolumeSnapshotClassLabel[] = "velero.io/csi-volumesnapshot-class";

// The CSI volume snapshot classes (cluster-wide).
inline constexpr char kSnapshotGroup[] = "snapshot.storage.k8s.io";
inline constexpr char kSnapshotVersion[] = "v1";
inline constexpr char kVolumeSnapshotClassResource[] = "volumesnapshotclasses";

// The patches of the snapshot-class switch, sent to vorlan exactly as written.
// Merge patch (type 2) that sets the label to "true" (69 characters).
inline constexpr char kEnableVolumeSnapshotClassPatch[] =
    R"({"metadata":{"labels":{"velero.io/csi-volumesnapshot-class":"true"}}})";
// JSON patch (type 1) that removes the label ("~1" escapes "/"; 79 characters).
inline constexpr char kDisableVolumeSnapshotClassPatch[] =
    R"([{"op":"remove","path":"/metadata/labels/velero.io~1csi-volumesnapshot-class"}])";

// The outcome of the Velero probe: `installed` is false when a piece of Velero is missing (or the
// cluster's client cannot be built); `error` (not OK) says why Velero does not work or could not be
// checked.
struct VeleroInstallation {
  bool installed = false;
  grpc::Status error;
};

// The S3 credentials of a cluster's Velero. Never log them or hand them to API callers.
struct S3Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
};

class Service {
 public:
  virtual ~Service() = default;

  // Pass-throughs to vorlan (Cluster.ListClusters, Cluster.ListClusterPreferredResources,
  // Apiextensions.CreateResource, RBAC.ListAllUserRoleSummary): the request unchanged; the answer
  // or vorlan's status unchanged.
  virtual StatusOr<vorlanclusters::ListClustersResponse> ListClusters(
      const contextutil::Context& ctx, const vorlanclusters::ListClustersRequest& request) = 0;
  virtual StatusOr<vorlanclusters::ListClusterPreferredResourcesResponse> ListClusterPreferredResources(
      const contextutil::Context& ctx, const vorlanclusters::ListClusterPreferredResourcesRequest& request) = 0;
  virtual StatusOr<vorlanext::CreateResourceResponse> CreateResource(
      const contextutil::Context& ctx, const vorlanext::CreateResourceRequest& request) = 0;
  virtual StatusOr<vorlanrbac::ListAllUserRoleSummaryResponse> ListAllUserRoleSummary(
      const contextutil::Context& ctx, const vorlanrbac::ListAllUserRoleSummaryRequest& request) = 0;

  // The cluster's namespaces from vorlan's namespace summary (Core.ListClusterNamespaceSummary), in
  // its order: only the name and the status phase ("NAMESPACE_PHASE_UNSPECIFIED", "Active",
  // "Terminating") are filled.
  virtual StatusOr<kube::NamespaceList> ListNamespaces(const contextutil::Context& ctx, const std::string& cluster) = 0;
  // One namespace, read through the ingress.
  virtual StatusOr<kube::Namespace> GetNamespace(const contextutil::Context& ctx, const std::string& cluster,
                                                 const std::string& name) = 0;

  // Whether Velero is installed in the cluster and works (namespace "velero", deployment "velero",
  // daemon set "node-agent", storage locations; read through the ingress). The whole probe takes at
  // most the Velero probe limit (OutboundTimeouts), less when the caller's deadline comes sooner;
  // running out of time is a failed lookup (code 4 naming the cluster's URL):
  //   a missing piece                          -> {false, OK}
  //   no client for the cluster                -> {false, that error}
  //   the namespace lookup fails otherwise     -> {true, "fail to get default velero namespace of
  //                                                cluster <c>, err: <text>"}
  //   another lookup fails otherwise           -> {true, that error}
  //   deployment not ready                     -> {true, "velero deployment velero was not ready"}
  //   daemon set not ready                     -> {true, "velero ds node-agent was not ready"}
  //   no default storage location              -> {true, "cluster has not default BSL"}
  //   first default location not "Available"   -> {true, "default BSL is not available because of
  //                                                <status.message>"}
  //   otherwise                                -> {true, OK}
  virtual VeleroInstallation IsVeleroInstalled(const contextutil::Context& ctx, const std::string& cluster) = 0;

  // One page of a resource of the cluster, through the ingress and the search labels
  // (BuildListOptionsByQueryPage), read item by item: `on_item` gets each item of the list in order
  // (kube::ListItemVisitor: what it builds is charged to the cluster's answer memory until the
  // request ends). `ns` empty: cluster-wide. `page` may be null; when given, its Total and Pages are
  // set from the answer's remaining count and the items read. Gives the list without its items
  // (kube::ResourceClient::ListEach).
  virtual StatusOr<nlohmann::json> ListCustomResources(const contextutil::Context& ctx, const std::string& cluster,
                                                       const std::string& ns, const std::string& group,
                                                       const std::string& version, const std::string& resource,
                                                       query::QueryPage* page,
                                                       const kube::ListItemVisitor& on_item) = 0;

  // Confirms with vorlan, under the caller's authorization, that the caller may read the cluster's
  // volume snapshot classes (a one-item list of them), after refusing a reserved or dot cluster
  // name with code 3 without any call. A refusal is vorlan's status.
  virtual grpc::Status CheckVolumeSnapshotClassAccess(const contextutil::Context& ctx, const std::string& cluster) = 0;

  // The volume snapshot class as JSON text, read through vorlan (so under the caller's
  // authorization); a missing class is vorlan's not-found status.
  virtual StatusOr<std::string> GetVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                                       const std::string& name) = 0;
  // Sets the label "velero.io/csi-volumesnapshot-class" to "true" on the class (vorlan merge patch);
  // gives the patched class as JSON text.
  virtual StatusOr<std::string> EnableVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                                          const std::string& name) = 0;
  // Removes that label from the class (vorlan JSON patch).
  virtual grpc::Status DisableVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                                  const std::string& name) = 0;

  // The S3 credentials of the Velero installation (callers pass "velero", "velero"): the secret that
  // the deployment's volume "cloud-credentials" names, read in namespace "velero", key "cloud", lines
  // "aws_access_key_id = <id>" and "aws_secret_access_key = <key>" (split at the first "=", values
  // trimmed; a later line wins). Errors: the client's or the API's; "secret not found"; "cloud not
  // found"; "aws_access_key_id or aws_secret_access_key not found" when either value is empty.
  virtual StatusOr<S3Credentials> GetS3Config(const contextutil::Context& ctx, const std::string& cluster,
                                              const std::string& ns, const std::string& deployment) = 0;

  // The limits of the server's outbound calls (the defaults unless the service was given others).
  virtual engine::Timeouts OutboundTimeouts() const { return engine::Timeouts(); }
};

class Services : public Service {
 public:
  Services(engine::InstanceManagerInterface& manager, std::shared_ptr<const engine::VorlanClient> client);

  StatusOr<vorlanclusters::ListClustersResponse> ListClusters(
      const contextutil::Context& ctx, const vorlanclusters::ListClustersRequest& request) override;
  StatusOr<vorlanclusters::ListClusterPreferredResourcesResponse> ListClusterPreferredResources(
      const contextutil::Context& ctx, const vorlanclusters::ListClusterPreferredResourcesRequest& request) override;
  StatusOr<vorlanext::CreateResourceResponse> CreateResource(const contextutil::Context& ctx,
                                                             const vorlanext::CreateResourceRequest& request) override;
  StatusOr<vorlanrbac::ListAllUserRoleSummaryResponse> ListAllUserRoleSummary(
      const contextutil::Context& ctx, const vorlanrbac::ListAllUserRoleSummaryRequest& request) override;
  StatusOr<kube::NamespaceList> ListNamespaces(const contextutil::Context& ctx, const std::string& cluster) override;
  StatusOr<kube::Namespace> GetNamespace(const contextutil::Context& ctx, const std::string& cluster,
                                         const std::string& name) override;
  VeleroInstallation IsVeleroInstalled(const contextutil::Context& ctx, const std::string& cluster) override;
  StatusOr<nlohmann::json> ListCustomResources(const contextutil::Context& ctx, const std::string& cluster,
                                               const std::string& ns, const std::string& group,
                                               const std::string& version, const std::string& resource,
                                               query::QueryPage* page, const kube::ListItemVisitor& on_item) override;
  grpc::Status CheckVolumeSnapshotClassAccess(const contextutil::Context& ctx, const std::string& cluster) override;
  StatusOr<std::string> GetVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                               const std::string& name) override;
  StatusOr<std::string> EnableVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                                  const std::string& name) override;
  grpc::Status DisableVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                          const std::string& name) override;
  StatusOr<S3Credentials> GetS3Config(const contextutil::Context& ctx, const std::string& cluster,
                                      const std::string& ns, const std::string& deployment) override;
  // Those the vorlan client bundle carries.
  engine::Timeouts OutboundTimeouts() const override;

  // Applies a patch text of the given vorlan type to the cluster-wide volume snapshot class; gives
  // the patched class as JSON text ("" when vorlan sends no answer).
  StatusOr<std::string> PatchVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                                 const std::string& name, const std::string& patch,
                                                 vorlanext::PatchCustomResourceRequest::PatchType patch_type);

 private:
  engine::InstanceManagerInterface& kubernetesManager_;
  std::shared_ptr<const engine::VorlanClient> client_;
  const kube::GroupVersionResource backup_storage_locations_;  // velero.io/v1, read by the Velero probe
};

std::shared_ptr<Services> New(engine::InstanceManagerInterface& manager,
                              std::shared_ptr<const engine::VorlanClient> client);

// The two credential values of the text of a credentials file (see GetS3Config); the error when
// either is empty (the values found are kept in `out`).
grpc::Status ParseS3Credentials(const std::string& text, S3Credentials& out);

}  // namespace tarnix::services::kubernetes
